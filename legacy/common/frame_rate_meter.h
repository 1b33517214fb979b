// Frames per second over the last second, and the time since the start, from
// the arrival times of the frames. Times sit in chained fixed-size blocks so
// adding never moves an entry; blocks that leave the window are freed.
#pragma once

#include <cstdint>

class FrameRateMeter {
 public:
  FrameRateMeter() = default;
  ~FrameRateMeter() { Clear(); }
  FrameRateMeter(const FrameRateMeter&) = delete;
  FrameRateMeter& operator=(const FrameRateMeter&) = delete;

  void Start();
  void Clear();
  // One frame; returns the rate and writes the seconds since Start.
  double Add(double* elapsedSeconds);

  uint32_t StartTime() const { return m_startTime; }
  bool Started() const { return m_tail != nullptr; }
  uint32_t TotalCount() const { return m_total; }
  double LastRate() const { return m_lastRate; }

 private:
  struct Block {
    uint32_t* entries;
    uint32_t capacity;
    uint32_t count;
    Block* next;
  };
  static Block* NewBlock(uint32_t capacity);
  static void FreeBlock(Block* block);

  uint32_t m_startTime = 0;
  uint32_t m_capacity = 8192;
  uint32_t m_window = 1000;
  uint32_t m_total = 0;
  Block* m_history = nullptr;
  uint32_t m_historyIndex = 0;
  Block* m_tail = nullptr;
  Block* m_rate = nullptr;
  uint32_t m_rateIndex = 0;
  double m_lastRate = 0.0;
};
