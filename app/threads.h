#ifndef LEXER_APP_THREADS_H
#define LEXER_APP_THREADS_H

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Threads that are joined however the scope is left.
class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() { join(); }

  // False if the thread could not be started.
  template <typename F>
  bool start(F f) {
    try {
      threads_.emplace_back(std::move(f));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::size_t size() const { return threads_.size(); }
  void reserve(std::size_t n) { threads_.reserve(n); }

 private:
  std::vector<std::thread> threads_;
};

#endif
