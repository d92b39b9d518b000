#ifndef LEXER_APP_TOKEN_LOOP_H
#define LEXER_APP_TOKEN_LOOP_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "app/tally.h"
#include "scanner/block.h"
#include "scanner/grammar.h"
#include "token/kinds.h"

// What the token loop has counted.
struct Tallies {
  Tallies() = default;
  explicit Tallies(LexemeTally lexemes) : lexemesFrequency(std::move(lexemes)) {}

  TokenCounts tokenTypesFrequency{};
  LexemeTally lexemesFrequency;
};

// How a run of the token loop ended.
enum class LoopEnd { kDone, kError, kWriteFailed, kReadFailed };

// Writes token lines into `Out` (room, advance, put, endLine, flush, lineBuffered, error), for
// tokens read from `In` (error). A line is the kind's head ("var(" or "plusop\n", stored padded
// so that it is copied as one block), then for the kinds that show their lexeme, the lexeme
// and ")\n". Nothing that `in` gives after a failed read reaches the output's destination: the
// writer does not flush then, and the caller drops what is not flushed.
template <typename Out, typename In>
class TokenWriter {
 public:
  TokenWriter(Out& out, const In& in) : out_(out), in_(in) {
    for (std::size_t kind = 0; kind < lexer::kKindCount; ++kind) {
      const lexer::KindInfo& info = lexer::kKinds[kind];
      Head& h = heads_[kind];
      std::string line(info.name);
      line += info.showsLexeme ? "(" : "\n";
      if (line.size() > sizeof h.text) std::abort();  // a kind's name grew past the head
      std::memcpy(h.text, line.data(), line.size());
      h.size = static_cast<unsigned char>(line.size());
      h.lexeme = info.showsLexeme;
    }
  }

  // False once the output has failed.
  [[gnu::always_inline]] bool write(const lexer::BlockToken& t) {
    constexpr std::size_t kPadding = lexer::GuardedBuf::kPadding;
    const Head& h = heads_[static_cast<std::size_t>(t.type())];
    const std::string_view lexeme = t.lexeme();
    char* w = out_.room(sizeof h.text + lexeme.size() + kPadding + 2);
    if (w == nullptr) return writeSlowly(t);
    std::memcpy(w, h.text, sizeof h.text);
    w += h.size;
    if (h.lexeme) {
      // Most lexemes are short: one fixed-size copy, which the block token's padding allows.
      if (lexeme.size() <= kPadding) {
        std::memcpy(w, lexeme.data(), kPadding);
      } else {
        std::memcpy(w, lexeme.data(), lexeme.size());
      }
      w += lexeme.size();
      *w++ = ')';
      *w++ = '\n';
    }
    out_.advance(w);
    return !out_.lineBuffered() || flushLine();
  }

 private:
  struct Head {
    char text[16] = {};
    unsigned char size = 0;
    bool lexeme = false;
  };

  bool flushLine() { return in_.error() == 0 && out_.flush(); }

  bool writeSlowly(const lexer::BlockToken& t) {
    if (in_.error() != 0) return false;
    lexer::printToken(t.type(), t.lexeme(), [this](std::string_view piece) { out_.put(piece); });
    out_.endLine();
    return out_.error() == 0;
  }

  Out& out_;
  const In& in_;
  Head heads_[lexer::kKindCount];
};

// A tally that may grow as it will.
struct Unbounded {
  static constexpr std::size_t kLimit = static_cast<std::size_t>(-1);
  void full(LexemeTally&) {}
};

// The token loop: reads `in` to its end or its first lexical error, listing every token into
// `out` if kVerbose and counting it into `tallies`; an error token is written whatever the mode.
// Once the lexeme tally holds more than Bound::kLimit entries, it is handed to bound.full().
// Instantiated for each mode, so that counts mode pays nothing for listing.
template <bool kVerbose, typename In, typename Out, typename Bound = Unbounded>
LoopEnd scanTokens(In& in, Out& out, Tallies& tallies, Bound bound = Bound()) {
  lexer::BlockCursor cursor(in);
  TokenWriter<Out, In> writer(out, in);
  // Locals, which the compiler can keep apart from what the stores into the tally may reach.
  TokenCounts counts{};
  LexemeTally& lexemes = tallies.lexemesFrequency;
  LoopEnd end;
  for (;;) {
    const lexer::BlockToken token = lexer::scanToken(cursor);
    if (lexer::endsRun(token.type())) {
      if (token.type() == Token::DONE) {
        end = LoopEnd::kDone;
      } else {
        end = writer.write(token) ? LoopEnd::kError : LoopEnd::kWriteFailed;
      }
      break;
    }
    if constexpr (kVerbose) {
      if (!writer.write(token)) {
        end = LoopEnd::kWriteFailed;
        break;
      }
    }
    ++counts[static_cast<std::size_t>(token.type())];
    if (lexer::isTallied(token.type())) {
      lexemes.add(token);
      if constexpr (Bound::kLimit != Unbounded::kLimit) {
        if (lexemes.size() > Bound::kLimit) bound.full(lexemes);
      }
    }
  }
  for (std::size_t k = 0; k < counts.size(); ++k)
    tallies.tokenTypesFrequency[k] += counts[k];
  return end;
}

// The token loop in either mode. After a failed read (in.error()), nothing it wrote since
// `out` was last flushed is kept: `in` flushes `out` before every read, so that is all that
// came after the read that failed; then the end is kReadFailed.
template <typename In, typename Out, typename Bound = Unbounded>
LoopEnd scanTokens(bool verbose, In& in, Out& out, Tallies& tallies, Bound bound = Bound()) {
  const LoopEnd end = verbose ? scanTokens<true>(in, out, tallies, bound)
                              : scanTokens<false>(in, out, tallies, bound);
  if (in.error() == 0) return end;
  out.dropUnflushed();
  return LoopEnd::kReadFailed;
}

#endif
