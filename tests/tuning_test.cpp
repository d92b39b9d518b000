#include "app/tuning.h"

#include <initializer_list>
#include <string_view>

#include <gtest/gtest.h>

#include "app/faults.h"

namespace {

// A list of settings is taken whole or not at all: each name known, each value a number in
// range (a power of two where the size must be one), items separated by commas.
TEST(TuningTest, SettingsAreTakenWholeOrNotAtAll) {
  struct Case {
    std::string_view text;
    bool taken;
  };
  const Case cases[] = {
      {"", true},
      {"range=6", true},
      {"from=0,range=6,listing=0,threads=3", true},
      {"stack=65536,scalar=1,check=0", true},
      {"spin=0", false},
      {"slots=8", true},
      {"huge=0", true},
      {"stretch=1", true},
      {"ahead=0", true},
      {"ahead=-1", false},
      {"stretch=0", false},
      {"slots=12", false},
      {"range=0", false},
      {"range=-1", false},
      {"range=+1", false},
      {"range= 1", false},
      {"range=1x", false},
      {"range=", false},
      {"range", false},
      {"threads=4294967296", false},
      {"scalar=2", false},
      {"range=6,", false},
      {",range=6", false},
      {"range=6,nothing=1", false},
      {"fail-thread=1:memory", false},
  };
  for (const Case& c : cases) {
    Tuning t;
    t.rangeSize = 99;
    EXPECT_EQ(applyTuning(c.text, t), c.taken) << c.text;
    if (!c.taken) {
      EXPECT_EQ(t.rangeSize, 99u) << c.text;
    }
  }
  Tuning t;
  ASSERT_TRUE(applyTuning("range=6,stack=65536", t));
  EXPECT_EQ(t.rangeSize, 6u);
  EXPECT_EQ(t.pool.stackSize, 65536u);
}

// The lexemes the threads' own tallies may hold are shared among them: the memory they take
// does not grow with the threads, and no thread's table grows while it holds its share.
TEST(TuningTest, LocalTalliesShareOneBudget) {
  Tuning t;
  t.localSlots = 16;
  for (const std::size_t budget :
       std::initializer_list<std::size_t>{0, 1, 11, 12, 13, 100, 180000}) {
    t.localLexemes = budget;
    for (const unsigned threads : {1u, 2u, 3u, 15u, 64u}) {
      const std::size_t share = t.localShare(threads);
      EXPECT_LE(share * threads, budget) << budget << " over " << threads;
      EXPECT_GT((share + 1) * threads, budget) << budget << " over " << threads;
      const std::size_t slots = t.localTableSlots(threads);
      EXPECT_EQ(slots & (slots - 1), 0u);
      EXPECT_GE(slots, t.localSlots);
      // A table grows once more than three quarters of its slots are taken; a drain comes
      // once it holds more than its share.
      EXPECT_LE((share + 1) * 4, slots * 3) << budget << " over " << threads;
      EXPECT_TRUE(slots == t.localSlots || (share + 1) * 4 > slots / 2 * 3)
          << budget << " over " << threads << ": " << slots << " slots";
    }
  }
}

TEST(TuningTest, FaultsAreTakenWholeOrNotAtAll) {
  Faults f;
  ASSERT_TRUE(applyFaults("thread=3:system,merge=memory,summaries=memory,cut=100,short=7", f));
  EXPECT_EQ(f.thread, 3u);
  EXPECT_EQ(f.threadWith, Faults::Kind::kSystem);
  EXPECT_TRUE(f.merge);
  EXPECT_TRUE(f.summaries);
  EXPECT_EQ(f.cutAt, 100u);
  EXPECT_EQ(f.shortAt, 7u);
  for (const std::string_view bad : {"thread=3", "thread=3:disk", "thread=x:memory", "merge=disk",
                                     "summaries=disk", "cut=", "range=6"}) {
    Faults g;
    EXPECT_FALSE(applyFaults(bad, g)) << bad;
    EXPECT_EQ(g.thread, 0u) << bad;
    EXPECT_FALSE(g.merge) << bad;
    EXPECT_FALSE(g.summaries) << bad;
  }
}

}  // namespace
