#ifndef LEXER_APP_POOL_H
#define LEXER_APP_POOL_H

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
  // A pool of up to `threads` threads, the caller's included. The others are started by the
  // first run(), with the task already there for each to take up at once, on stacks of
  // tuning.stackSize bytes, which the pool maps and, once the threads are done, unmaps: none
  // stays cached. A thread that cannot be started, for whatever reason, leaves the pool with
  // fewer.
  Pool(unsigned threads, const PoolTuning& tuning);
  // Stops the threads and waits for them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The address space that the pool maps for each thread's stack, its guard page included.
  static std::size_t stackFootprint(const PoolTuning& tuning);

  // The threads that may run a task, the caller's included.
  unsigned capacity() const { return capacity_; }
  // The threads that ran the tasks so far, capacity() or fewer; read between runs.
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Calls task(i) at once for each thread, i = 0 on the caller's thread and each i below
  // capacity(), and returns when every call has returned. In the first run some i may not be
  // called, where their threads cannot start; after it, i runs below size(). The task must not
  // throw.
  void run(const std::function<void(unsigned)>& task);

 private:
  struct Start;
  static void* threadMain(void* start);
  void serve(unsigned index);
  // Starts the threads, with the first task posted.
  void start();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* task_ = nullptr;
  std::uint64_t round_ = 0;
  unsigned busy_ = 0;
  bool stopping_ = false;
  const unsigned capacity_;
  const std::size_t stack_;
  bool started_ = false;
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
