// Which refusals the host's owner hears of, on chosen times: the first of a source and reason in
// a window, at most so many over all sources, the rest counted for the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/RemoteDesktop/RefusalNotes.h"

namespace veltrune::rd {
namespace {

using namespace std::chrono_literals;
using Count = RefusalNotes::Count;

const RefusalNotes::TimePoint t0{std::chrono::hours(1000)};

TEST(RefusalNotes, TheFirstOfASourceAndReasonInAWindowIsReportedTheRestCounted) {
  RefusalNotes notes;
  EXPECT_FALSE(notes.nextEnd());
  EXPECT_TRUE(notes.refused("127.0.0.1", "PIN 不正确", t0).report);
  for (int i = 0; i < 999; ++i) ASSERT_FALSE(notes.refused("127.0.0.1", "PIN 不正确", t0 + 1ms * i).report);
  EXPECT_TRUE(notes.refused("127.0.0.1", "PIN 连续输错多次，请稍后再试。", t0 + 1s).report) << "another reason";
  EXPECT_TRUE(notes.refused("2001:db8::/64", "PIN 不正确", t0 + 2s).report) << "another source";
  EXPECT_EQ(notes.nextEnd(), t0 + 60s);

  // Just inside the window: counted, nothing has ended.
  RefusalNotes::Verdict late = notes.refused("127.0.0.1", "PIN 不正确", t0 + 59s);
  EXPECT_FALSE(late.report);
  EXPECT_TRUE(late.ended.empty());
  EXPECT_TRUE(notes.ended(t0 + 59s).empty());

  // Once the window is over the count comes back once, and the source is reported afresh; a
  // record whose one refusal was reported ends without a count.
  RefusalNotes::Verdict next = notes.refused("127.0.0.1", "PIN 不正确", t0 + 60s);
  EXPECT_TRUE(next.report);
  EXPECT_EQ(next.ended, (std::vector<Count>{{"127.0.0.1", "PIN 不正确", false, 1000}}));
  EXPECT_TRUE(notes.ended(t0 + 61s).empty());
  EXPECT_TRUE(notes.ended(t0 + 62s).empty()) << "the other two had nothing counted";
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes.takeAll().empty());
  EXPECT_EQ(notes.size(), 0u);
}

// However many addresses take turns, the owner hears of a bounded few a window and the record
// stays small: past the reports, sources are counted on their records; past the records, together.
TEST(RefusalNotes, ManySourcesCostABoundedNumberOfReportsAndRecords) {
  RefusalNotes notes(RefusalLimits{60s, 3, 4});
  int reported = 0;
  for (int round = 0; round < 2; ++round) {
    for (int source = 0; source < 100; ++source) {
      reported += notes.refused("10.0.0." + std::to_string(source), "PIN 不正确", t0 + 1s * round).report ? 1 : 0;
    }
  }
  EXPECT_EQ(reported, 3);
  EXPECT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes.takeAll(), (std::vector<Count>{{"10.0.0.0", "PIN 不正确", false, 1},
                                                 {"10.0.0.1", "PIN 不正确", false, 1},
                                                 {"10.0.0.2", "PIN 不正确", false, 1},
                                                 {"10.0.0.3", "PIN 不正确", false, 2},
                                                 {"", "", true, 192}}));
  // A new window has room for reports again.
  EXPECT_TRUE(notes.refused("10.0.0.7", "PIN 不正确", t0 + 60s).report);
}

}  // namespace
}  // namespace veltrune::rd
