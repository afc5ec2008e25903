#include "lumarq/source_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumarq {
namespace {

std::vector<std::pair<std::string, bool>> Sources(const SourceRegistry& r) {
  std::vector<std::pair<std::string, bool>> s;
  std::vector<std::string> t;
  r.Snapshot(&s, &t);
  std::sort(s.begin(), s.end());
  return s;
}

// A pair registered again stays protected once it was; a later protected registration turns the
// flag on.
TEST(SourceRegistry, ProtectionOnlyTurnsOn) {
  SourceRegistry r;
  r.Register("loans", "gender", true);
  r.Register("loans", "gender", false);
  r.Register("loans", "income", false);
  r.Register("loans", "income", true);
  r.Register("loans", "age", false);
  r.Register("loans", "age", false);
  EXPECT_EQ(r.size(), 3u);
  const std::vector<std::pair<std::string, bool>> want{
      {"loans\x1f" "age", false}, {"loans\x1f" "gender", true}, {"loans\x1f" "income", true}};
  EXPECT_EQ(Sources(r), want);
}

// The separator keeps ("ab", "c") and ("a", "bc") apart, and NUL bytes are kept, not cut.
TEST(SourceRegistry, KeysKeepEveryByte) {
  SourceRegistry r;
  r.Register("ab", "c", false);
  r.Register("a", "bc", true);
  r.Register(std::string_view("t\0x", 3), std::string_view("c\0", 2), false);
  r.Register("", "", false);
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(SourceRegistry::Key(std::string_view("t\0x", 3), std::string_view("c\0", 2)),
            std::string("t\0x\x1f" "c\0", 6));
  const auto s = Sources(r);
  EXPECT_TRUE(std::find(s.begin(), s.end(), std::make_pair(std::string("\x1f"), false)) != s.end());
}

// A restored state sets flags as given (a protected pair may come back unprotected) and its
// snapshot reads back what was restored.
TEST(SourceRegistry, RestoreAndSnapshot) {
  SourceRegistry r;
  std::vector<std::pair<std::string, bool>> s;
  std::vector<std::string> t;
  r.Snapshot(&s, &t);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(t.empty());
  r.Register("a", "b", true);
  r.Restore("a\x1f" "b", false);
  r.RestoreTable("loans");
  r.MarkTableProtected("loans");
  r.MarkTableProtected("people");
  r.Snapshot(&s, &t);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].second);
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"loans", "people"}));
}

TEST(SourceRegistry, RegistersFromSeveralThreads) {
  SourceRegistry r;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&r, k] {
      for (int i = 0; i < 500; ++i) r.Register("t", std::to_string(i), i % 4 == k);
    });
  }
  for (std::thread& th : threads) th.join();
  const auto s = Sources(r);
  ASSERT_EQ(s.size(), 500u);
  for (const auto& [key, prot] : s) EXPECT_TRUE(prot) << key;  // each was protected by one thread
}

}  // namespace
}  // namespace lumarq
