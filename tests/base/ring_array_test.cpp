/*
 * Exercises the array through its public calls and checks both what it holds and where it keeps
 * it: Capacity, Head and Tail expose the storage layout, while Items reads the contents in logical
 * order. Growth, removal and Reserve are traced with small counts so that each slot can be worked
 * out by hand. The last test is apart from the rest and compares two GUID values.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/gringarray.h"
#include "base/gstring.h"

namespace {

std::vector<int> Items(const GRingArray<int>& a) {
  std::vector<int> out;
  for (int i = 0; i < a.Count(); ++i) out.push_back(a.At(i));
  return out;
}

TEST(RingArray, GrowsByThreeHalvesPlusThree) {
  GRingArray<int> a;
  EXPECT_EQ(a.Capacity(), 0);
  EXPECT_EQ(a.PushBack(10), 0);
  EXPECT_EQ(a.Capacity(), 3);
  EXPECT_EQ(a.PushBack(11), 1);
  EXPECT_EQ(a.Capacity(), 3);
  EXPECT_EQ(a.PushBack(12), 2);  // count 2, 2 + 1 >= 3: grows first
  EXPECT_EQ(a.Capacity(), 6);
  // The new capacity follows from the count before the push, as (count * 3 + 6) / 2 in integers.
  // Growth comes at counts 5, 9, 15 and 24, giving 10, 16, 25 and 39.
  std::vector<int> capacities;
  for (int i = 3; i < 30; ++i) {
    a.PushBack(i);
    if (capacities.empty() || capacities.back() != a.Capacity()) capacities.push_back(a.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{6, 10, 16, 25, 39}));
  EXPECT_EQ(a.Tail(), (a.Head() + a.Count()) % a.Capacity());
}

TEST(RingArray, RemoveAtMovesTheShorterSide) {
  GRingArray<int> a;
  for (int i = 0; i < 5; ++i) a.PushBack(i);
  int head = a.Head();
  ASSERT_TRUE(a.RemoveAt(1));  // 1 < 4: the front side moves, head advances
  EXPECT_EQ(a.Head(), head + 1);
  EXPECT_EQ(Items(a), (std::vector<int>{0, 2, 3, 4}));

  // Four items are left, so index 2 has two items from it to the end.
  int tail = a.Tail();
  head = a.Head();
  ASSERT_TRUE(a.RemoveAt(2));  // 2 < 2 is false: the back side moves
  EXPECT_EQ(a.Head(), head);
  // Adding the capacity before the modulo keeps the result from going negative if the tail is at
  // slot 0.
  EXPECT_EQ(a.Tail(), (tail - 1 + a.Capacity()) % a.Capacity());
  EXPECT_EQ(Items(a), (std::vector<int>{0, 2, 4}));

  EXPECT_FALSE(a.RemoveAt(-1));
  EXPECT_FALSE(a.RemoveAt(3));
}

TEST(RingArray, RemovingTheLastItemFreesStorage) {
  GRingArray<GString> a;
  a.PushBack(GString(u"only"));
  ASSERT_TRUE(a.RemoveAt(0));
  EXPECT_EQ(a.Capacity(), 0);
  EXPECT_EQ(a.Head(), 0);
  EXPECT_EQ(a.Tail(), 0);
  EXPECT_EQ(a.IndexOf(GString(u"only")), -1);
}

TEST(RingArray, OutOfRangeGivesAFreshZeroedItem) {
  GRingArray<int> a;
  a.PushBack(7);
  a.At(-1) = 99;  // a caller scribbles on the dummy
  EXPECT_EQ(a.At(-1), 0);
  EXPECT_EQ(a.At(1), 0);

  // Each thread has its own dummy: concurrent readers see zero.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        int& d = a.At(5);
        if (d != 0) bad++;
        // Leaves a nonzero value behind, so a dummy that the next call fails to clear, or one
        // shared with another thread, is counted as bad.
        d = i + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RingArray, ReserveKeepsOrderAcrossAWrappedLayout) {
  GRingArray<int> a;
  EXPECT_FALSE(a.Reserve(1));
  for (int i = 0; i < 5; ++i) a.PushBack(i);  // capacity 6 after growth
  ASSERT_EQ(a.Capacity(), 6);
  // Both removals advance the head to slot 2. The next two pushes fill slots 5 and 0, which leaves
  // the tail at 1.
  a.RemoveAt(0);
  a.RemoveAt(0);
  a.PushBack(5);
  a.PushBack(6);  // tail wraps before head
  ASSERT_LT(a.Tail(), a.Head());
  EXPECT_TRUE(a.Reserve(6));  // same capacity: nothing changes
  EXPECT_GT(a.Head(), a.Tail());
  a.PushBack(7);  // grows from the wrapped layout
  EXPECT_EQ(Items(a), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(a.Head(), 0);
}

TEST(RingArray, IndexOfSwapAndCopy) {
  GRingArray<void*> pointers;
  int x = 0, y = 0;
  EXPECT_EQ(pointers.IndexOf(&x), -1);
  pointers.PushBack(&x);
  pointers.PushBack(&y);
  EXPECT_EQ(pointers.IndexOf(&y), 1);

  GRingArray<int> sizes;
  sizes.PushBack(1);
  sizes.PushBack(2);
  EXPECT_TRUE(sizes.Swap(1, 1));
  EXPECT_TRUE(sizes.Swap(0, 1));
  EXPECT_EQ(Items(sizes), (std::vector<int>{2, 1}));
  EXPECT_FALSE(sizes.Swap(0, 2));

  GRingArray<GString> strings;
  for (int i = 0; i < 4; ++i) strings.PushBack(GString::FromInt(i));
  GRingArray<GString> copy(strings);
  EXPECT_EQ(copy.Capacity(), (4 * 3 + 6) / 2);
  // Changing the source after the copy shows that the two arrays hold separate items.
  strings.At(0) = u"changed";
  EXPECT_TRUE(copy.At(0).Equals(u"0"));
  EXPECT_TRUE(copy.At(3).Equals(u"3"));
}

TEST(Guid, LastByteMatters) {
  GUID a{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  GUID b = a;
  EXPECT_TRUE(GuidEquals(a, b));
  // The first 15 bytes still agree, so a comparison that stops short would miss this.
  b.Data4[7] = 9;
  EXPECT_FALSE(GuidEquals(a, b));
}

}  // namespace
