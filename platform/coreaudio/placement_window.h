// Where a captured stream stands in time, by the server's timing reports.
// Single reports stray: PipeWire's server answers with the indexes of its
// last cycle and the time of its answer, up to a whole quantum apart, and
// the PulseAudio daemon's now and then count data on its way twice or come
// late by however long its thread waited to make them (10 ms and more on a
// busy machine). Late reports place the stream later; the few placed early
// fall below the truth. So the lower quarter of the recent placements is
// taken: those of the last second, and never fewer than the last
// kLeastReports. A source that is read seldom (one that hands out a second
// or two at a time) has one or two reports a second, and so has a server
// just back from standing still; a window of those alone followed each
// stray at once (PipeWire's first report after a stop, 8 ms late, left the
// sound that late for seconds).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace ca {

class PlacementWindow {
 public:
  static constexpr double kWindowUs = 1000000;
  static constexpr size_t kLeastReports = 8;

  // A report made at `atUs` placing the stream's first frame at `originUs`.
  void Add(double atUs, double originUs) {
    m_reports.emplace_back(atUs, originUs);
    while (m_reports.size() > kLeastReports && m_reports.front().first < atUs - kWindowUs) m_reports.pop_front();
    m_sorted.clear();
    for (const auto& report : m_reports) m_sorted.push_back(report.second);
    const auto quarter = m_sorted.begin() + ptrdiff_t(m_sorted.size() / 4);
    std::nth_element(m_sorted.begin(), quarter, m_sorted.end());
    m_origin = *quarter;
  }

  // The stream's first frame by the reports held; valid when not empty.
  double Origin() const { return m_origin; }
  bool Empty() const { return m_reports.empty(); }
  // From the first report held to the last.
  double SpanUs() const { return m_reports.empty() ? 0 : m_reports.back().first - m_reports.front().first; }
  void Clear() { m_reports.clear(); }

 private:
  std::deque<std::pair<double, double>> m_reports;  // (made at, placement)
  std::vector<double> m_sorted;                     // room to sort the placements
  double m_origin = 0;
};

}  // namespace ca
