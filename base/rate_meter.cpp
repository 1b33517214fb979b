/*
 * Measures event and value rates from samples kept in a linked chain of blocks, oldest at m_first
 * and newest at m_current. Reset must run before samples can be added. Add and Tick both advance
 * the clock and then call UpdateWindow, which frees old blocks, moves the window start and
 * recomputes both rates. Running sums, in total and per block, spare it from adding up the values
 * again.
 */
#include "base/rate_meter.h"

#include <cstddef>
#include <new>

#include "platform/os/tick.h"

// Returns null with nothing leaked when either allocation fails. The samples start uninitialised,
// so only entries below count may be read.
RateMeter::Block* RateMeter::NewBlock(int32_t capacity, int64_t baseTime) {
  auto* block = new (std::nothrow) Block{};
  if (!block) return nullptr;
  block->samples = new (std::nothrow) Sample[size_t(capacity)];
  if (!block->samples) {
    delete block;
    return nullptr;
  }
  block->capacity = capacity;
  block->baseTime = baseTime;
  return block;
}

void RateMeter::FreeBlock(Block* block) {
  delete[] block->samples;
  delete block;
}

// Leaves the sample count, value total and last rates readable; Reset clears them.
void RateMeter::Release() {
  for (Block* b = m_first; b;) {
    Block* next = b->next;
    FreeBlock(b);
    b = next;
  }
  m_first = m_current = m_windowBlock = nullptr;
  m_retentionIndex = m_windowIndex = 0;
  m_startTick = 0;
  m_offset = m_elapsed = 0;
}

void RateMeter::Reset(Options options) {
  Release();
  m_options = options;
  m_blockCapacity = kBlockCapacity;
  m_retentionMs = kWindowMs;
  m_first = NewBlock(m_blockCapacity, 0);
  // If the allocation failed, the block pointers stay null and Add and Tick skip their window
  // work. The start sample is not included in m_sampleCount.
  if (m_first && m_options.startSample) {
    m_first->samples[0] = {0, 0};
    m_first->count = 1;
  }
  m_current = m_windowBlock = m_first;
  m_windowIndex = 0;
  m_retentionIndex = 0;
  m_startTick = timeGetTime();
  m_sampleCount = 0;
  m_offset = m_elapsed = 0;
  m_valueTotal = 0;
  m_windowSum = 0;
  m_eventRate = m_valueRate = 0;
}

// A wrap is noticed only if a call falls between the wrap and the moment the counter reaches
// m_startTick again. With start 4294967000 and tick 704, the unsigned difference is 1000 ms.
void RateMeter::UpdateClock() {
  uint32_t tick = timeGetTime();
  if (tick < m_startTick) {
    // The 32-bit counter wrapped: fold what passed into the offset.
    m_offset += int64_t(uint32_t(tick - m_startTick));
    m_startTick = tick;
  }
  m_elapsed = m_offset + int64_t(tick - m_startTick);
}

double RateMeter::Add(int32_t value, int64_t* elapsedMs) {
  if (!m_current) return 0;
  UpdateClock();
  if (elapsedMs) *elapsedMs = m_elapsed;
  if (m_current->count >= m_current->capacity) {
    Block* block = NewBlock(m_blockCapacity, m_elapsed);
    // Without memory for a new block the sample is dropped, and the totals stay as they were.
    if (!block) return m_valueRate;
    m_current->next = block;
    m_current = block;
  }
  // A new block gets its first sample here, before UpdateWindow runs, which reads samples[0] of a
  // successor unchecked.
  m_current->samples[m_current->count++] = {uint32_t(m_elapsed - m_current->baseTime), value};
  // The first sample without a start sample opens the window: not inside it.
  if (m_options.startSample || m_sampleCount > 0) {
    m_current->windowSum += value;
    m_windowSum += value;
  }
  m_valueTotal += value;
  ++m_sampleCount;
  UpdateWindow(m_elapsed);
  return m_valueRate;
}

double RateMeter::Tick(int64_t* elapsedMs) {
  UpdateClock();
  if (elapsedMs) *elapsedMs = m_elapsed;
  if (m_current) UpdateWindow(m_elapsed);
  return m_eventRate;
}

// Advances the clock but not the window, so the rates remain those of the last Add or Tick.
double RateMeter::ElapsedSeconds() {
  UpdateClock();
  return double(m_elapsed) / 1000.0;
}

int64_t RateMeter::ElapsedMs() {
  UpdateClock();
  return m_elapsed;
}

void RateMeter::UpdateWindow(int64_t now) {
  const int64_t edge = now - m_retentionMs;
  // Retention: blocks older than the window go.
  while (m_first->next && BlockLeft(m_first, edge)) {
    // Only a block with a successor gets here, so m_current is never freed.
    Block* old = m_first;
    if (old == m_windowBlock) {
      // windowSum holds just the values not yet subtracted one by one, so the whole block can be
      // taken off at once.
      m_windowSum -= old->windowSum;
      m_windowBlock = old->next;
      m_windowIndex = 0;
      int32_t first = m_windowBlock->samples[0].value;  // now the start sample
      m_windowSum -= first;
      m_windowBlock->windowSum -= first;
    }
    m_first = old->next;
    m_retentionIndex = 0;
    FreeBlock(old);
  }
  // Window start: the last sample older than one second (or the oldest kept).
  if (now > m_retentionMs) {
    while (m_windowBlock->next && BlockLeft(m_windowBlock, edge)) {
      m_windowSum -= m_windowBlock->windowSum;
      m_windowBlock->windowSum = 0;
      m_windowBlock = m_windowBlock->next;
      m_windowIndex = 0;
      // The first sample of the new window block is now the start sample.
      int32_t first = m_windowBlock->samples[0].value;
      m_windowSum -= first;
      m_windowBlock->windowSum -= first;
    }
    // Stops at the last sample before the edge, so the span can exceed one second. With a start
    // sample and values of 10 at 400, 900 and 1500 ms, at 1500 the edge is 500 and the start moves
    // to 400: 20 over 1100 ms, about 18.2 per second.
    while (m_windowIndex + 1 < m_windowBlock->count &&
           SampleTime(m_windowBlock, m_windowIndex + 1) < edge) {
      ++m_windowIndex;
      int32_t v = m_windowBlock->samples[m_windowIndex].value;
      m_windowSum -= v;
      m_windowBlock->windowSum -= v;
    }
  }
  // Rates over the span from the start sample.
  if (m_windowBlock->count == 0) {
    m_valueRate = m_eventRate = 0;
    return;
  }
  int64_t span = now - SampleTime(m_windowBlock, m_windowIndex);
  if (span <= 0 && !m_options.startSample && m_sampleCount == 1 && now > 0) {
    // The lone first sample counts from the reset.
    m_eventRate = 1000.0 / double(now);
    // A first sample of 500 at 250 ms gives 4 events and a value of 2000 per second.
    m_valueRate = double(m_windowBlock->samples[0].value) * 1000.0 / double(now);
  } else if (span > 0) {
    // The start sample marks where the span begins and is not counted as an event.
    int64_t events = m_windowBlock->count - m_windowIndex - 1;
    for (Block* b = m_windowBlock->next; b; b = b->next) events += b->count;
    m_valueRate = double(m_windowSum) * 1000.0 / double(span);
    m_eventRate = double(events) * 1000.0 / double(span);
  } else {
    m_valueRate = m_eventRate = 0;
  }
}
