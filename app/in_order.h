#ifndef LEXER_APP_IN_ORDER_H
#define LEXER_APP_IN_ORDER_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "app/scan_end.h"

// What the scan of one range came to.
struct RangeEnd {
  ScanEnd end = ScanEnd::kInputEnded;
  int readError = 0;
  bool started = false;        // its start was found: false for an empty range
  std::uint64_t consumed = 0;  // once started, just past the last byte it consumed
  bool cut = false;            // the file ended there, before the end it was planned with
};

// Hands out ranges to threads and writes their listings in file order. Each range taken has a
// slot, one of a fixed number used in turn, whose listing the range's thread writes into. The
// range holds the turn once every range before it is written. Every `chunk` bytes a listing
// is offered to the output: written at once while its range holds the turn, held otherwise up
// to its share, past which its thread waits for the turn. The first range in file order that
// ends the run (an error, a failed read or write, a cut) is the last written.
class InOrderWriter {
 public:
  // `ranges` ranges, `slots` slots with listings of `share` bytes each, offered every `chunk`
  // bytes and reserved at once if `reserve`; the output of the first range starts at offset
  // `from`.
  InOrderWriter(OutBuf& out, std::uint64_t ranges, std::size_t slots, std::size_t share,
                std::size_t chunk, bool reserve, std::uint64_t from);

  // The next range to scan, once its slot is free; none once no more are needed.
  std::optional<std::uint64_t> take();
  // The listing of range k, for the thread that took it.
  OutBuf& listing(std::uint64_t k) { return slotOf(k).listing; }
  // Range k is scanned: writes it, and every finished range after it, if it holds the turn.
  void finish(std::uint64_t k, const RangeEnd& end);
  // Memory ran out: no range is taken or written from now on.
  void stopShort();

  // How the ranges went, once every thread is done.
  struct Result {
    bool complete;  // written up to the range that ends the run; false after stopShort()
    ScanEnd end;    // how that range ended (kInputEnded: the input ended there)
    int readError;
    std::uint64_t consumed;  // just past the last byte consumed in file order
    bool cut;                // the input was cut short at `consumed`
    bool takenPastEnd;       // a range after the one that ends the run was taken
  };
  Result result() const;

 private:
  // On a cache line of its own: its thread writes the listing's place at every token.
  struct alignas(64) Slot : Sink {
    Slot(InOrderWriter& w, std::size_t share, std::size_t chunk)
        : writer(w), listing(*this, std::min(chunk, share), share) {}
    int write(std::string_view bytes) override { return writer.writeInTurn(range, bytes); }
    bool ready() override { return writer.turnNow_.load(std::memory_order_acquire) == range; }

    InOrderWriter& writer;
    OutBuf listing;
    std::condition_variable turnCame;  // for the thread of this slot's range
    std::uint64_t range = 0;
    bool done = false;
    RangeEnd end;
  };

  Slot& slotOf(std::uint64_t k) { return *slots_[k % slots_.size()]; }
  static bool endsRun(const RangeEnd& e) { return e.end != ScanEnd::kInputEnded || e.cut; }
  // No range after k is needed.
  void stopAfter(std::uint64_t k) { stopAt_ = std::min(stopAt_, k + 1); }
  void wakeAll();
  // Waits until range k holds the turn, then writes `bytes` to the output; ECANCELED if the
  // run has ended before k.
  int writeInTurn(std::uint64_t k, std::string_view bytes);

  OutBuf& out_;
  const std::uint64_t ranges_;
  std::vector<std::unique_ptr<Slot>> slots_;

  mutable std::mutex mutex_;
  std::condition_variable rangeFree_;      // for threads waiting for a range to scan
  std::uint64_t next_ = 0;                 // the next range to take
  std::uint64_t turn_ = 0;                 // the first range not yet written
  std::atomic<std::uint64_t> turnNow_{0};  // turn_, for a look without the lock
  std::uint64_t stopAt_;                   // ranges from here on are not needed
  bool complete_ = false;
  bool short_ = false;
  RangeEnd last_;  // of the range that ended the run
  std::uint64_t consumed_;
  std::uint64_t endedAt_ = 0;  // the range that ended the run
};

#endif
