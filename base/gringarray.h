// GRingArray: a growable circular array of items stored by value.
// Invariants: tail = (head + count) mod capacity; one slot always stays free;
// storage exists only while capacity > 0. Not synchronised: a shared array is
// guarded by its owner's GLock.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

template <typename T>
class GRingArray {
 public:
  GRingArray() = default;
  ~GRingArray() = default;

  GRingArray(const GRingArray& other) { CopyFrom(other); }
  GRingArray& operator=(const GRingArray& other) {
    if (this != &other) {
      Clear();
      CopyFrom(other);
    }
    return *this;
  }
  GRingArray(GRingArray&& other) noexcept { TakeFrom(other); }
  GRingArray& operator=(GRingArray&& other) noexcept {
    if (this != &other) {
      Clear();
      TakeFrom(other);
    }
    return *this;
  }

  int32_t Count() const { return m_count; }
  int32_t Capacity() const { return m_capacity; }
  int32_t Head() const { return m_head; }
  int32_t Tail() const { return m_tail; }
  bool IsEmpty() const { return m_count == 0; }

  // The item at a logical position. Out of range gives a zeroed item of this
  // thread's own, fresh at every such call; callers read it as absent.
  T& At(int32_t index) {
    if (index < 0 || index >= m_count) return Dummy();
    return m_items[Slot(index)];
  }
  const T& At(int32_t index) const {
    if (index < 0 || index >= m_count) return Dummy();
    return m_items[Slot(index)];
  }
  T& operator[](int32_t index) { return At(index); }
  const T& operator[](int32_t index) const { return At(index); }

  // Returns the new item's index, or -1 when growing fails.
  int32_t PushBack(const T& item) {
    if (m_capacity == 0 || m_count + 1 >= m_capacity) {
      if (!Reserve((m_count * 3 + 6) / 2)) return -1;
    }
    m_items[m_tail] = item;
    m_tail = (m_tail + 1) % m_capacity;
    return m_count++;
  }

  bool RemoveAt(int32_t index) {
    if (index < 0 || index >= m_count) return false;
    const int32_t cap = m_capacity;
    int32_t s = Slot(index);
    if (index < m_count - index) {
      // The items before it move one slot towards the tail.
      while (s != m_head) {
        int32_t prev = (s - 1 + cap) % cap;
        m_items[s] = std::move(m_items[prev]);
        s = prev;
      }
      m_items[m_head] = T();
      m_head = (m_head + 1) % cap;
    } else {
      // The items after it move one slot towards the head.
      while ((s + 1) % cap != m_tail) {
        int32_t next = (s + 1) % cap;
        m_items[s] = std::move(m_items[next]);
        s = next;
      }
      m_items[s] = T();
      m_tail = (m_tail - 1 + cap) % cap;
    }
    if (--m_count == 0) Clear();
    return true;
  }

  void Clear() {
    m_items.reset();
    m_head = m_tail = m_count = m_capacity = 0;
  }

  bool Reserve(int32_t slotCount) {
    if (slotCount < 2) return false;
    if (slotCount == m_capacity) return true;
    if (slotCount < m_count + 1) return false;
    std::unique_ptr<T[]> fresh(new (std::nothrow) T[size_t(slotCount)]());
    if (!fresh) return false;
    for (int32_t i = 0; i < m_count; ++i) fresh[i] = std::move(m_items[Slot(i)]);
    m_items = std::move(fresh);
    m_capacity = slotCount;
    m_head = 0;
    m_tail = m_count;
    return true;
  }

  int32_t IndexOf(const T& item) const {
    for (int32_t i = 0; i < m_count; ++i)
      if (m_items[Slot(i)] == item) return i;
    return -1;
  }

  bool Swap(int32_t i, int32_t j) {
    if (i == j) return true;
    if (i < 0 || j < 0 || i >= m_count || j >= m_count) return false;
    std::swap(m_items[Slot(i)], m_items[Slot(j)]);
    return true;
  }

 private:
  int32_t Slot(int32_t index) const { return (m_head + index) % m_capacity; }

  static T& Dummy() {
    thread_local T dummy{};
    dummy = T();
    return dummy;
  }

  void CopyFrom(const GRingArray& other) {
    if (other.m_count == 0) return;
    int32_t slotCount = (other.m_count * 3 + 6) / 2;
    std::unique_ptr<T[]> fresh(new (std::nothrow) T[size_t(slotCount)]());
    if (!fresh) return;  // the copy stays empty
    for (int32_t i = 0; i < other.m_count; ++i) fresh[i] = other.m_items[other.Slot(i)];
    m_items = std::move(fresh);
    m_capacity = slotCount;
    m_count = other.m_count;
    m_head = 0;
    m_tail = m_count;
  }

  void TakeFrom(GRingArray& other) {
    m_items = std::move(other.m_items);
    m_head = other.m_head;
    m_tail = other.m_tail;
    m_count = other.m_count;
    m_capacity = other.m_capacity;
    other.m_head = other.m_tail = other.m_count = other.m_capacity = 0;
  }

  int32_t m_head = 0;
  int32_t m_tail = 0;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
  std::unique_ptr<T[]> m_items;
};

#include "platform/os/wintypes.h"

inline bool GuidEquals(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
