// Where a stream stands against its capture times, by the times of its
// recent deliveries. Single times stray: PipeWire's server answers with the
// indexes of its last cycle and the time of its answer, up to a whole
// quantum apart; the PulseAudio daemon now and then counts data on its way
// twice, or reports late by however long its thread waited (10 ms and more
// on a busy machine); a source stamped by arrival is late by every wake-up
// that came late. Late times place the stream later; the few placed early
// fall below the truth. So the lower quarter of the recent placements is
// taken: those of the last second, and never fewer than the last
// kLeastReports. A source that delivers seldom (one that hands out a second
// or two at a time) has one or two deliveries a second, and so has a server
// just back from standing still; a window of those alone followed each
// stray at once. Holds a fixed number of reports: nothing is allocated.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

class PlacementWindow {
 public:
  static constexpr double kWindowUs = 1000000;
  static constexpr size_t kLeastReports = 8;
  // More reports than a second of deliveries every 5 ms; beyond, the oldest go.
  static constexpr size_t kCapacity = 256;

  // A report made at `atUs` placing the stream at `placementUs`.
  void Add(double atUs, double placementUs) {
    if (m_count == kCapacity) Drop();
    m_reports[(m_first + m_count++) % kCapacity] = {atUs, placementUs};
    // The placements held are kept in order: each report is a shift of a
    // few of them, not a sort.
    const auto at = std::upper_bound(m_sorted.begin(), m_sorted.begin() + ptrdiff_t(m_count - 1), placementUs);
    std::move_backward(at, m_sorted.begin() + ptrdiff_t(m_count - 1), m_sorted.begin() + ptrdiff_t(m_count));
    *at = placementUs;
    while (m_count > kLeastReports && m_reports[m_first].first < atUs - kWindowUs) Drop();
    m_origin = m_sorted[m_count / 4];
  }

  // The stream's placement by the reports held; valid when not empty.
  double Origin() const { return m_origin; }
  bool Empty() const { return m_count == 0; }
  size_t Count() const { return m_count; }
  // From the first report held to the last.
  double SpanUs() const {
    return m_count == 0 ? 0 : m_reports[(m_first + m_count - 1) % kCapacity].first - m_reports[m_first].first;
  }
  void Clear() { m_first = m_count = 0; }
  // Moves every placement held by `us`.
  void Shift(double us) {
    for (size_t i = 0; i < m_count; ++i) {
      m_reports[(m_first + i) % kCapacity].second += us;
      m_sorted[i] += us;
    }
    m_origin += us;
  }

 private:
  // The oldest report goes, and its placement from the ordered ones.
  void Drop() {
    const double placement = m_reports[m_first].second;
    const auto end = m_sorted.begin() + ptrdiff_t(m_count);
    const auto at = std::lower_bound(m_sorted.begin(), end, placement);
    std::move(at + 1, end, at);
    m_first = (m_first + 1) % kCapacity;
    --m_count;
  }

  std::array<std::pair<double, double>, kCapacity> m_reports{};  // (made at, placement)
  std::array<double, kCapacity> m_sorted{};                      // the placements held, in order
  size_t m_first = 0;
  size_t m_count = 0;
  double m_origin = 0;
};
