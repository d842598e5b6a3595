#include "link/ProbeSchedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnix {
namespace {

using detail::ProbeSchedule;
using Key = ProbeSchedule::Key;
using Clock = ProbeSchedule::Clock;
using std::chrono::seconds;

TEST(ProbeScheduleTest, ThePauseDoublesFromASecondToHalfAMinute) {
    const struct {
        unsigned failures;
        int seconds;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {40, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(ProbeSchedule::pauseAfter(c.failures), seconds(c.seconds)) << c.failures << " failures";
}

// The order of the candidates the schedule hands out, newcomers first.
std::vector<Key> inOrder(const ProbeSchedule::Due& due) {
    std::vector<Key> keys = due.newcomers;
    keys.insert(keys.end(), due.waited.begin(), due.waited.end());
    return keys;
}

TEST(ProbeScheduleTest, NewcomersComeFirstThenThoseLeftOverTheLatestFirstThenTheRetriesDueLongest) {
    ProbeSchedule schedule;
    const Clock::time_point start = Clock::now();
    const Key a{"/a", 1}, b{"/b", 1}, c{"/c", 1}, d{"/d", 1}, e{"/e", 1};
    const ProbeSchedule::Due first = schedule.due({a, b, c}, start);
    EXPECT_EQ(first.newcomers, (std::vector<Key>{a, b, c}));
    EXPECT_TRUE(first.waited.empty());
    schedule.failed(b, start);
    schedule.failed(c, start);
    schedule.failed(c, start + seconds(1));  // its second failure: due 2 s later
    // a was left over; d came later, e last.
    const ProbeSchedule::Due second = schedule.due({a, b, c, d}, start + seconds(1));
    EXPECT_EQ(second.newcomers, std::vector<Key>{d});
    EXPECT_EQ(second.waited, (std::vector<Key>{a, b}));
    EXPECT_EQ(inOrder(schedule.due({a, b, c, d, e}, start + seconds(3))), (std::vector<Key>{e, d, a, b, c}));
}

TEST(ProbeScheduleTest, AnotherPlugInAtThePathAndAFoundInstrumentStartAfresh) {
    ProbeSchedule schedule;
    const Clock::time_point start = Clock::now();
    const Key old{"/a", 1}, anew{"/a", 2}, other{"/b", 1};
    schedule.due({old, other}, start);
    for (int i = 0; i < 5; ++i) schedule.failed(old, start);
    schedule.failed(other, start);
    EXPECT_TRUE(inOrder(schedule.due({old, other}, start)).empty());
    EXPECT_EQ(schedule.due({old, anew, other}, start).newcomers, std::vector<Key>{anew});
    // The old plug-in is gone from the folder: forgotten.
    schedule.keepOnly({anew, other});
    EXPECT_EQ(schedule.due({old}, start).newcomers, std::vector<Key>{old});
    schedule.found(other);
    EXPECT_EQ(schedule.due({other}, start).newcomers, std::vector<Key>{other});
}

TEST(ProbeScheduleTest, AProbeIsToldApartByWhoseItIsAndWhetherItWaited) {
    ProbeSchedule schedule;
    const Key key{"/a", 1};
    schedule.started(key, true, false);
    EXPECT_TRUE(schedule.startedKnown(key));
    EXPECT_FALSE(schedule.startedWaited(key));
    schedule.started(key, false, true);
    EXPECT_FALSE(schedule.startedKnown(key));
    EXPECT_TRUE(schedule.startedWaited(key));
}

}  // namespace
}  // namespace tarnix
