#include "lumarq/word_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace lumarq {
namespace {

/// A word other than `word` that lands in the same slot.
uint32_t Colliding(uint32_t word) {
  for (uint32_t w = word + 1;; ++w) {
    if (WordSlots<int>::Index(w) == WordSlots<int>::Index(word)) return w;
  }
}

// An empty cache finds nothing, word 0 included (an unset slot is not word 0's).
TEST(WordSlots, EmptyFindsNothing) {
  WordSlots<int> s;
  for (uint32_t w : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(s.Find(w), nullptr) << w;
}

// A word's value is found again; a word sharing its slot replaces it, one in another slot
// does not.
TEST(WordSlots, CollidingWordReplacesOnlyItsSlot) {
  WordSlots<std::string> s;
  const uint32_t a = 0x12345678u, b = Colliding(a);
  uint32_t other = a + 1;
  while (WordSlots<std::string>::Index(other) == WordSlots<std::string>::Index(a)) ++other;
  s.Put(a, "a");
  s.Put(other, "other");
  ASSERT_NE(s.Find(a), nullptr);
  EXPECT_EQ(*s.Find(a), "a");
  EXPECT_EQ(s.Find(b), nullptr);
  EXPECT_EQ(s.Put(b, "b"), "b");
  EXPECT_EQ(s.Find(a), nullptr);
  ASSERT_NE(s.Find(b), nullptr);
  EXPECT_EQ(*s.Find(b), "b");
  ASSERT_NE(s.Find(other), nullptr);
  EXPECT_EQ(*s.Find(other), "other");
}

// A replaced value is released when its slot is taken (the cache holds objects by value).
TEST(WordSlots, ReplacingReleasesTheOldValue) {
  using Slots = WordSlots<std::shared_ptr<int>, 4>;
  Slots s;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> seen = held;
  s.Put(7, std::move(held));
  EXPECT_FALSE(seen.expired());
  uint32_t w = 8;
  while (Slots::Index(w) != Slots::Index(7)) ++w;
  s.Put(w, std::make_shared<int>(2));
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(**s.Find(w), 2);
}

// Every slot index is within the table, for the extreme words and any width.
TEST(WordSlots, IndexStaysInTheTable) {
  for (uint32_t w : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 2654435761u}) {
    EXPECT_LT(WordSlots<int>::Index(w), WordSlots<int>::kSlots);
    EXPECT_LT((WordSlots<int, 1>::Index(w)), (WordSlots<int, 1>::kSlots));
    EXPECT_LT((WordSlots<int, 16>::Index(w)), (WordSlots<int, 16>::kSlots));
  }
}

}  // namespace
}  // namespace lumarq
