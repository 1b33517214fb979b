// Where a stream's times place it: a late report alone
// moves nothing, whether the source is read every fragment or every second;
// time the source lost moves the placement once the reports agree on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "audio/front/placement_window.h"

namespace {

struct Case {
  const char* name;
  std::vector<double> gapsUs;  // between reports, repeated
  size_t reports;
  std::vector<size_t> strays;  // reports this much later than the truth
  double strayUs;
  size_t lossFrom;       // the source lost this much time before this report (SIZE_MAX: none)
  double lossUs;
  size_t followedWithin;  // reports after the loss by which the placement has moved
  bool stalled = false;   // the server stood still for the lost time, reporting nothing
};

// A monitor read every 25 ms, and a source that hands out two seconds at a
// time in two reads, with a short one between.
const std::vector<double> kStreaming{25000};
const std::vector<double> kSeldom{1000, 550000, 1449000};

TEST(PlacementWindow, StraysAreNotFollowedAndLossesAre) {
  const Case cases[] = {
      {"a streaming source's late reports", kStreaming, 200, {80, 81, 120}, 20000, SIZE_MAX, 0, 0},
      // Each block's first read, as the daemon reported on two busy cores.
      {"a seldom read source's late reports", kSeldom, 30, {12, 15}, 13363, SIZE_MAX, 0, 0},
      {"a streaming source's lost cycle", kStreaming, 200, {}, 0, 100, 8000, 40},
      {"a seldom read source's lost time", kSeldom, 40, {}, 0, 12, 20000, PlacementWindow::kLeastReports},
      // PipeWire's server stopped for 1.5 s; its first report after came 8 ms late.
      {"a late report after a stall", kStreaming, 200, {100}, 8000, 100, 1500000, PlacementWindow::kLeastReports, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementWindow window;
    double at = 5e9;
    const double truth = at - 1e6;
    for (size_t i = 0; i < c.reports; ++i) {
      at += c.gapsUs[i % c.gapsUs.size()] + (c.stalled && i == c.lossFrom ? c.lossUs : 0);
      const bool lost = i >= c.lossFrom;
      double placed = truth + (lost ? c.lossUs : 0);
      if (std::find(c.strays.begin(), c.strays.end(), i) != c.strays.end()) placed += c.strayUs;
      window.Add(at, placed);
      if (!lost) {
        EXPECT_EQ(window.Origin(), truth) << "report " << i;
      } else if (i >= c.lossFrom + c.followedWithin) {
        EXPECT_EQ(window.Origin(), truth + c.lossUs) << "report " << i;
      } else {
        EXPECT_LE(window.Origin(), truth + c.lossUs) << "report " << i;
      }
    }
  }
}

TEST(PlacementWindow, ClearedItPlacesByTheNextReportAlone) {
  PlacementWindow window;
  window.Add(1e6, 100);
  window.Add(1.1e6, 100);
  EXPECT_EQ(window.SpanUs(), 1e5);
  window.Clear();
  EXPECT_TRUE(window.Empty());
  window.Add(2e6, 5000);
  EXPECT_EQ(window.Origin(), 5000);
  EXPECT_EQ(window.SpanUs(), 0);
}

}  // namespace
