// RateMeter: how often something happens and how much of it passes per
// second, over a sliding window of about one second, on a wrap-safe 64-bit
// millisecond clock built from the 32-bit tick count. No locking: one thread
// uses an instance at a time. The encoder's meters and the record-only
// edition's frame counter differ only in where the window opens and when a
// full block leaves it (Options).
#pragma once

#include <cstdint>

// Where the window opens and when a full block leaves it.
struct RateMeterOptions {
  // A sample (time 0, value 0) opens the window at Reset. Without it the
  // first sample opens the window, and while it is alone its rate counts
  // from the reset.
  bool startSample = true;
  // A block leaves the window once its own first sample is older than the
  // window; with this set, only once its successor's first sample is.
  bool leaveBySuccessor = false;
};

class RateMeter {
 public:
  using Options = RateMeterOptions;
  // Counts frames: the window opens with the first block, and a block
  // leaves it with its successor.
  static constexpr Options kFrameCounter{false, true};
  static constexpr int32_t kBlockCapacity = 8192;
  static constexpr int32_t kWindowMs = 1000;

  RateMeter() = default;
  ~RateMeter() { Release(); }
  RateMeter(const RateMeter&) = delete;
  RateMeter& operator=(const RateMeter&) = delete;

  void Reset(Options options = Options{});
  // Adds a sample now; returns the value rate. elapsedMs, when given, gets
  // the elapsed time of the same moment. A released meter adds nothing.
  double Add(int32_t value, int64_t* elapsedMs = nullptr);
  // Updates the clock and the window; returns the event rate.
  double Tick(int64_t* elapsedMs = nullptr);
  double ElapsedSeconds();
  int64_t ElapsedMs();
  void Release();

  int64_t SampleCount() const { return m_sampleCount; }
  int64_t Elapsed() const { return m_elapsed; }
  int64_t ValueTotal() const { return m_valueTotal; }
  double EventRate() const { return m_eventRate; }
  double ValueRate() const { return m_valueRate; }

 private:
  struct Sample {
    uint32_t time;  // relative to the block's base time
    int32_t value;
  };
  struct Block {
    Sample* samples;
    int32_t capacity;
    int32_t count;
    Block* next;
    int64_t windowSum;  // values after the window start, when it is the window block
    int64_t baseTime;
  };

  static Block* NewBlock(int32_t capacity, int64_t baseTime);
  static void FreeBlock(Block* block);
  void UpdateClock();
  void UpdateWindow(int64_t now);
  // Whether a block with a successor has left the window at edge.
  bool BlockLeft(const Block* block, int64_t edge) const {
    return (m_options.leaveBySuccessor ? block->next->baseTime : block->baseTime) < edge;
  }
  int64_t SampleTime(const Block* block, int32_t index) const {
    return block->baseTime + block->samples[index].time;
  }

  Options m_options;
  uint32_t m_startTick = 0;
  int32_t m_blockCapacity = kBlockCapacity;
  int32_t m_retentionMs = kWindowMs;
  int64_t m_sampleCount = 0;
  int64_t m_offset = 0;
  int64_t m_elapsed = 0;
  int64_t m_valueTotal = 0;
  Block* m_first = nullptr;
  int32_t m_retentionIndex = 0;
  Block* m_current = nullptr;
  Block* m_windowBlock = nullptr;
  int32_t m_windowIndex = 0;
  int64_t m_windowSum = 0;
  double m_eventRate = 0;
  double m_valueRate = 0;
};
