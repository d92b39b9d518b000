#include "app/pool.h"

#include <climits>
#include <memory>
#include <new>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#include "app/faults.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LEXER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LEXER_SANITIZED 1
#endif

namespace {

std::size_t pageSize() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A thread's stack as the pool maps it, without its guard page.
std::size_t stackOf(const PoolTuning& tuning) {
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t stack = tuning.stackSize < least ? least : tuning.stackSize;
#ifdef LEXER_SANITIZED
  // The sanitizers' frames are several times as large.
  if (stack < (std::size_t{8} << 20)) stack = std::size_t{8} << 20;
#endif
  const std::size_t page = pageSize();
  return (stack + page - 1) / page * page;
}

}  // namespace

std::size_t Pool::stackFootprint(const PoolTuning& tuning) {
  return stackOf(tuning) + pageSize();
}

struct Pool::Start {
  Pool* pool;
  unsigned index;
};

namespace {

// A thread on a stack of `stack` bytes that it maps, with a guard page below: false, with
// nothing mapped, if it cannot start.
bool startThread(void* (*main)(void*), void* arg, std::size_t stack, pthread_t& thread,
                 void*& base) {
  const std::size_t page = pageSize();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  base = ::mmap(nullptr, stack + page, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  bool started = false;
  if (base != MAP_FAILED) {
    ::mprotect(base, page, PROT_NONE);
    started = pthread_attr_setstack(&attr, static_cast<char*>(base) + page, stack) == 0 &&
              pthread_create(&thread, &attr, main, arg) == 0;
    if (!started) ::munmap(base, stack + page);
  }
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

Pool::Pool(unsigned threads, const PoolTuning& tuning)
    : capacity_(threads > 0 ? threads : 1), stack_(stackOf(tuning)) {}

// Each thread is counted busy before it starts, as it finds the task there.
void Pool::start() {
  const std::size_t page = pageSize();
  for (unsigned i = 1; i < capacity_; ++i) {
    try {
      threads_.reserve(threads_.size() + 1);
      stacks_.reserve(stacks_.size() + 1);
      if (i == faults().thread) {
        if (faults().threadWith == Faults::Kind::kMemory) throw std::bad_alloc();
        if (faults().threadWith == Faults::Kind::kSystem) {
          throw std::system_error(EAGAIN, std::generic_category());
        }
      }
      auto start = std::make_unique<Start>(Start{this, i});
      pthread_t thread;
      void* base;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++busy_;
      }
      if (!startThread(&Pool::threadMain, start.get(), stack_, thread, base)) {
        const std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        break;
      }
      // The thread owns it now.
      static_cast<void>(start.release());
      threads_.push_back(thread);
      stacks_.push_back({base, stack_ + page});
    } catch (...) {
      break;
    }
  }
}

bool runApart(const std::function<void()>& task, const PoolTuning& tuning) {
  if (faults().thread == 0 && faults().threadWith != Faults::Kind::kNone) return false;
  const std::size_t stack = stackOf(tuning);
  pthread_t thread;
  void* base;
  auto main = [](void* t) -> void* {
    (*static_cast<const std::function<void()>*>(t))();
    return nullptr;
  };
  if (!startThread(main, const_cast<std::function<void()>*>(&task), stack, thread, base)) {
    return false;
  }
  pthread_join(thread, nullptr);
  ::munmap(base, stack + pageSize());
  return true;
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (const pthread_t t : threads_)
    pthread_join(t, nullptr);
  for (const Stack& s : stacks_)
    ::munmap(s.base, s.size);
}

void* Pool::threadMain(void* start) {
  const std::unique_ptr<Start> s(static_cast<Start*>(start));
  s->pool->serve(s->index);
  return nullptr;
}

void Pool::serve(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      task = task_;
    }
    (*task)(index);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

void Pool::run(const std::function<void(unsigned)>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    busy_ = static_cast<unsigned>(threads_.size());
    ++round_;
  }
  work_.notify_all();
  // Started with their task there, the threads take it up at once: they neither sleep for it,
  // which on a virtual machine wakes them late, nor spin while the others start.
  if (!started_) {
    started_ = true;
    start();
  }
  task(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
}
