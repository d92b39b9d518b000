#ifndef LEXER_APP_TALLY_H
#define LEXER_APP_TALLY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "token/token.h"

// How many tokens of each countable kind were seen, indexed by kind. A kind that never
// occurred has count 0.
using TokenCounts = std::array<std::int64_t, Token::kCountable>;

// Occurrences of each distinct lexeme. An open-addressing hash table of pointers into an arena
// that holds each distinct lexeme once, with its count beside it: adding a lexeme that is
// already present neither allocates nor walks more than a few slots.
class LexemeTally {
 public:
  LexemeTally();
  LexemeTally(const LexemeTally&) = delete;
  LexemeTally& operator=(const LexemeTally&) = delete;
  ~LexemeTally();

  // Adds `times` occurrences of `lexeme` (copied if new).
  void add(std::string_view lexeme, std::int64_t times = 1);

  // The count of `lexeme`, 0 if absent.
  std::int64_t count(std::string_view lexeme) const;

  std::size_t size() const { return size_; }

  // Calls f(lexeme, count) for every entry, in no particular order.
  template <typename F>
  void forEach(F&& f) const {
    for (std::size_t i = 0; i <= mask_; ++i) {
      if (slots_[i] != nullptr) f(slots_[i]->text(), slots_[i]->count);
    }
  }

 private:
  struct Entry {
    std::int64_t count;
    std::uint32_t hash;
    std::uint32_t size;  // kLongSize: the size is the std::uint64_t after the entry
    static constexpr std::uint32_t kLongSize = 0xffffffffu;
    std::string_view text() const;
  };

  std::uint64_t hash(std::string_view s) const;
  Entry** find(std::string_view s, std::uint64_t h) const;
  Entry* store(std::string_view s, std::uint32_t h);
  void grow();

  std::uint64_t seed_;
  std::unique_ptr<Entry*[]> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* free_ = nullptr;
  std::size_t room_ = 0;
};

#endif
