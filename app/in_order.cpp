#include "app/in_order.h"

#include <cerrno>

InOrderWriter::InOrderWriter(OutBuf& out, std::uint64_t ranges, std::size_t slots,
                             std::size_t share, std::size_t chunk, bool reserve, std::uint64_t from)
    : out_(out), ranges_(ranges), stopAt_(ranges), consumed_(from) {
  for (std::size_t i = 0; i < slots; ++i) {
    slots_.push_back(std::make_unique<Slot>(*this, share, chunk));
    // At its full share at once: a listing that grew by steps would take fresh pages, each
    // a fault, at every step, and most while every thread starts at once.
    if (reserve) slots_.back()->listing.reserve(share);
  }
}

std::optional<std::uint64_t> InOrderWriter::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  rangeFree_.wait(lock, [this] { return next_ >= stopAt_ || next_ < turn_ + slots_.size(); });
  if (next_ >= stopAt_) return std::nullopt;
  const std::uint64_t k = next_++;
  slotOf(k).range = k;
  return k;
}

void InOrderWriter::stopShort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    short_ = true;
    stopAt_ = 0;
  }
  wakeAll();
}

void InOrderWriter::wakeAll() {
  rangeFree_.notify_all();
  for (const std::unique_ptr<Slot>& slot : slots_)
    slot->turnCame.notify_all();
}

int InOrderWriter::writeInTurn(std::uint64_t k, std::string_view bytes) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    slotOf(k).turnCame.wait(lock, [&] { return k >= stopAt_ || turn_ == k; });
    if (k >= stopAt_) return ECANCELED;
  }
  out_.putThrough(bytes);
  return out_.error();
}

void InOrderWriter::finish(std::uint64_t k, const RangeEnd& end) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t stopBefore = stopAt_;
  Slot* slot = &slotOf(k);
  slot->done = true;
  slot->end = end;
  if (endsRun(end)) stopAfter(k);
  // This thread holds the turn if its range is the first not yet written: it writes that
  // range and every finished one after it.
  while (turn_ == k && k < stopAt_ && slot->done) {
    lock.unlock();
    out_.put(slot->listing.view());
    slot->listing.clear();
    lock.lock();
    slot->done = false;
    if (slot->end.started) consumed_ = slot->end.consumed;
    if (endsRun(slot->end) || out_.error() != 0 || k + 1 == ranges_) {
      last_ = slot->end;
      if (out_.error() != 0) last_.end = ScanEnd::kWriteFailed;
      endedAt_ = k;
      complete_ = true;
      stopAfter(k);
      break;
    }
    turn_ = ++k;
    turnNow_.store(turn_, std::memory_order_release);
    slot = &slotOf(k);
    // Each at once, not once every finished range is written: a thread for the slot just
    // freed, and the thread of the range that now holds the turn.
    rangeFree_.notify_one();
    slot->turnCame.notify_all();
  }
  const bool stopped = stopAt_ != stopBefore;
  lock.unlock();
  if (stopped) wakeAll();
}

InOrderWriter::Result InOrderWriter::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool complete = complete_ && !short_;
  return {
      complete, last_.end, last_.readError, consumed_, complete && last_.cut, next_ > endedAt_ + 1};
}
