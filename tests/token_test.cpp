/*
 * Checks the exact bytes a token streams as, and that a token keeps its own text. Where only the
 * printed form matters, printed() gives each token a fresh stream; tests about neighbouring output
 * or stream state hold their own. Expected strings are spelled out here rather than taken from the
 * kind table, so a changed name there fails.
 */
#include "token/token.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string printed(const Token& t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

TEST(TokenTest, PrintedFormOfEveryKind) {
  const struct {
    Token::TokenType type;
    const char* expected;
  } cases[] = {
      {Token::VAR, "var(lx)"},   {Token::SCONST, "sconst(lx)"}, {Token::ICONST, "iconst(lx)"},
      {Token::PLUSOP, "plusop"}, {Token::MINUSOP, "minusop"},   {Token::STAROP, "starop"},
      {Token::EQOP, "eqop"},     {Token::PRINTKW, "printkw"},   {Token::INTKW, "intkw"},
      {Token::STRKW, "strkw"},   {Token::LPAREN, "lparen"},     {Token::RPAREN, "rparen"},
      {Token::SC, "sc"},         {Token::ERR, "err(lx)"},       {Token::DONE, "done"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed(Token(c.type, "lx")), c.expected) << "kind " << c.type;
  }
}

TEST(TokenTest, KindOutsideTheTablePrintsNothing) {
  // The kinds run from 0 to 14, so 15 is the first value past the end.
  for (int value : {-1, 15, 1000}) {
    std::ostringstream out;
    out << "a" << Token(static_cast<Token::TokenType>(value), "x") << "b";
    EXPECT_EQ(out.str(), "ab") << value;
    EXPECT_TRUE(out.good());
  }
}

TEST(TokenTest, LexemePrintsRaw) {
  EXPECT_EQ(printed(Token(Token::SCONST, "\"a b\"")), "sconst(\"a b\")");
  EXPECT_EQ(printed(Token(Token::ERR, "\"abc\n")), "err(\"abc\n)");
  // The explicit length 4 keeps the NUL, which would otherwise end the string; "var(" plus 4 bytes
  // plus ")" makes 9.
  EXPECT_EQ(printed(Token(Token::VAR, std::string("a\0\xff)", 4))),
            std::string("var(a\0\xff))", 9));
  EXPECT_EQ(printed(Token(Token::PRINTKW, "whatever")), "printkw");
}

TEST(TokenTest, InsertionChainsAndWritesNoLineEnd) {
  std::ostringstream out;
  out << Token(Token::SC, ";") << Token(Token::VAR, "x") << '\n';
  EXPECT_EQ(out.str(), "scvar(x)\n");
}

TEST(TokenTest, CopyOwnsItsText) {
  std::string text = "abc";
  Token original(Token::VAR, text);
  // Changing the source after construction would show up in a token that merely viewed it.
  text[0] = 'z';
  Token copy = original;  // NOLINT(performance-unnecessary-copy-initialization): under test
  EXPECT_EQ(copy.getType(), Token::VAR);
  EXPECT_EQ(copy.getLexeme(), "abc");
  std::string got = copy.getLexeme();
  got[0] = 'q';
  EXPECT_EQ(copy.getLexeme(), "abc");
  EXPECT_EQ(original.getLexeme(), "abc");
}

}  // namespace
