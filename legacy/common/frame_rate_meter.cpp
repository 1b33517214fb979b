/*
 * Measures frame rate from arrival times in milliseconds since Start, kept in a chain of blocks.
 * Add appends at the tail, then moves two cursors forward: the history cursor, behind which whole
 * blocks are freed, and the rate cursor, which marks where the last second begins. Start must come
 * first, since Add without a block returns 0.
 */
#include "legacy/common/frame_rate_meter.h"

#include "platform/os/tick.h"

FrameRateMeter::Block* FrameRateMeter::NewBlock(uint32_t capacity) {
  Block* block = new Block{new uint32_t[capacity], capacity, 0, nullptr};
  return block;
}

void FrameRateMeter::FreeBlock(Block* block) {
  delete[] block->entries;
  delete block;
}

void FrameRateMeter::Clear() {
  for (Block* block = m_history; block;) {
    Block* next = block->next;
    FreeBlock(block);
    block = next;
  }
  m_history = m_tail = m_rate = nullptr;
  m_historyIndex = m_rateIndex = 0;
  m_startTime = 0;
  m_total = 0;
  m_lastRate = 0.0;
}

void FrameRateMeter::Start() {
  Clear();
  m_window = 1000;
  m_capacity = 8192;
  m_history = m_tail = m_rate = NewBlock(m_capacity);
  m_startTime = timeGetTime();
}

double FrameRateMeter::Add(double* elapsedSeconds) {
  if (!m_tail) return 0.0;
  // Unsigned subtraction stays right when the tick counter wraps round.
  const uint32_t t = timeGetTime() - m_startTime;
  if (m_tail->count == m_tail->capacity) {
    Block* block = NewBlock(m_capacity);
    m_tail->next = block;
    m_tail = block;
  }
  m_tail->entries[m_tail->count++] = t;
  ++m_total;
  if (elapsedSeconds) *elapsedSeconds = t / 1000.0;

  // Checked first because t - m_window would wrap below zero.
  if (m_window != 0 && t > m_window) {
    const uint32_t threshold = t - m_window;
    while (m_history->next && m_history->next->count > 0 && m_history->next->entries[0] < threshold) {
      Block* gone = m_history;
      m_history = gone->next;
      m_historyIndex = 0;
      // The rate cursor must leave a block before it is freed.
      if (m_rate == gone) {
        m_rate = m_history;
        m_rateIndex = 0;
      }
      FreeBlock(gone);
    }
    // Only within the entries the block holds.
    while (m_historyIndex + 1 < m_history->count && m_history->entries[m_historyIndex + 1] < threshold)
      ++m_historyIndex;
  }
  if (t > 1000) {
    const uint32_t threshold = t - 1000;
    while (m_rate->next && m_rate->next->count > 0 && m_rate->next->entries[0] < threshold) {
      m_rate = m_rate->next;
      m_rateIndex = 0;
    }
    while (m_rateIndex + 1 < m_rate->count && m_rate->entries[m_rateIndex + 1] < threshold) ++m_rateIndex;
  }

  const uint32_t first = m_rate->entries[m_rateIndex];
  const uint32_t span = t - first;
  double rate = 0.0;
  if (span > 0) {
    // Counts the entries after the cursor. With a frame every 20 ms and t = 2000, the cursor rests
    // on 980, so 51 frames over 1020 ms give 50.
    uint64_t n = m_rate->count - m_rateIndex - 1;
    for (Block* block = m_rate->next; block; block = block->next) n += block->count;
    rate = double(n) * 1000.0 / span;
  } else if (m_tail == m_history && m_tail->count == 1 && t != 0) {
    // A lone first frame has no span, so the time since Start is used: 40 ms gives 25.
    rate = 1000.0 / t;
  }
  m_lastRate = rate;
  return rate;
}
