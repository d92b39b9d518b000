#ifndef LEXER_APP_POOL_H
#define LEXER_APP_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "app/tuning.h"

// Threads started once and given one task at a time, each thread together with the caller's.
class Pool {
 public:
  // Starts up to `threads` - 1 threads with stacks of tuning.stackSize bytes, which the pool
  // maps and, once the threads are done, unmaps: none stays cached. A thread that cannot be
  // started, for whatever reason, leaves the pool with fewer.
  Pool(unsigned threads, const PoolTuning& tuning);
  // Stops the threads and waits for them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The address space that the pool maps for each thread's stack, its guard page included.
  static std::size_t stackFootprint(const PoolTuning& tuning);

  // The threads that run a task, the caller's included.
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Calls task(i) for each i below size() at once, i = 0 on the caller's thread, and returns
  // when every call has returned. The task must not throw.
  void run(const std::function<void(unsigned)>& task);

 private:
  struct Start;
  static void* threadMain(void* start);
  void serve(unsigned index);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* task_ = nullptr;
  std::uint64_t round_ = 0;
  unsigned busy_ = 0;
  // round_ as last set (one more once stopping_), for a thread that spins before its first
  // task.
  std::atomic<std::uint64_t> posted_{0};
  std::uint64_t spinNanos_;
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
  struct Stack {
    void* base;
    std::size_t size;
  };
  std::vector<Stack> stacks_;
};

// Runs task() on a thread of its own, on a stack like those of a pool's threads, and waits for
// it: what the thread's allocator caches held is the heap's again once it has ended. False, with
// the task not run, if the thread cannot start.
bool runApart(const std::function<void()>& task, const PoolTuning& tuning);

#endif
