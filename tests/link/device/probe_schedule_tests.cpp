#include "link/ProbeSchedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnix {
namespace {

using detail::ProbeSchedule;
using Key = ProbeSchedule::Key;
using Clock = ProbeSchedule::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProbeScheduleTest, ThePauseDoublesFromASecondToHalfAMinute) {
    const struct {
        unsigned failures;
        int seconds;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {40, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(ProbeSchedule::pauseAfter(c.failures), seconds(c.seconds)) << c.failures << " failures";
}

using KnockTicks = ProbeSchedule::KnockTicks;

// A moment on a tick: a knock made then is looked at a tick later.
Clock::time_point onATick() { return KnockTicks::tickOf(Clock::now()) + KnockTicks::kLookEvery; }

// The order of the candidates the schedule hands out, newcomers first.
std::vector<Key> inOrder(const ProbeSchedule::Due& due) {
    std::vector<Key> keys = due.newcomers;
    keys.insert(keys.end(), due.waited.begin(), due.waited.end());
    return keys;
}

TEST(ProbeScheduleTest, NewcomersAreKnockedFirstThenThoseDueAgainTheOneDueLongestFirst) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key a{"/a", 1}, b{"/b", 1}, c{"/c", 1}, d{"/d", 1}, e{"/e", 1};
    const ProbeSchedule::Due first = schedule.toKnock({a, b, c, d}, start);
    EXPECT_EQ(first.newcomers, (std::vector<Key>{a, b, c, d}));
    EXPECT_TRUE(first.waited.empty());
    schedule.knocked(a, Knock::waiting, start);
    schedule.knocked(b, Knock::busy, start);  // due at the next tick
    schedule.failed(c, start);
    schedule.failed(c, start + seconds(1));  // its second failed probe: due 2 s later
    // d found no knock free; e came later.
    EXPECT_EQ(schedule.knocking(), std::vector<Key>{a});
    const ProbeSchedule::Due second = schedule.toKnock({a, b, c, d, e}, start + seconds(1));
    EXPECT_EQ(second.newcomers, std::vector<Key>{e});
    EXPECT_EQ(second.waited, (std::vector<Key>{d, b})) << "a knock that waits is not knocked again";
    EXPECT_EQ(inOrder(schedule.toKnock({a, b, c, d}, start + seconds(3))), (std::vector<Key>{d, b, c}));
}

TEST(ProbeScheduleTest, AnAnswerMakesAProbeDueAndALateOneAKnockAgainFirst) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key prompt{"/a", 1}, late{"/b", 1}, slow{"/c", 1}, retried{"/d", 1}, silent{"/e", 1};
    const std::vector<Key> all{prompt, late, slow, retried, silent};
    schedule.toKnock(all, start);
    for (const Key& key : {prompt, late, slow, silent}) schedule.knocked(key, Knock::waiting, start);
    schedule.failed(retried, start);
    EXPECT_TRUE(inOrder(schedule.toProbe(all)).empty());

    schedule.knocked(prompt, Knock::answered, start + ProbeSchedule::kPromptAnswer);
    schedule.knocked(retried, Knock::answered, start + seconds(1));
    // After a long silence (a slow start) or always late: knocked again at once.
    const Clock::time_point later = start + seconds(45);
    schedule.knocked(late, Knock::answered, later);
    schedule.knocked(slow, Knock::answered, later);
    EXPECT_EQ(schedule.toKnock(all, later).newcomers, (std::vector<Key>{late, slow}));
    for (const Key& key : {late, slow}) schedule.knocked(key, Knock::waiting, later);
    schedule.knocked(late, Knock::answered, later + seconds(1) / 100);
    schedule.knocked(slow, Knock::answered, later + seconds(2));

    // Only an answer at once of one that never failed is a newcomer's; the
    // slow one failed without a probe, and the silent one costs nothing.
    const ProbeSchedule::Due due = schedule.toProbe(all);
    EXPECT_EQ(due.newcomers, std::vector<Key>{prompt});
    EXPECT_EQ(due.waited, (std::vector<Key>{retried, late}));
    EXPECT_EQ(schedule.knocking(), std::vector<Key>{silent});
    EXPECT_TRUE(schedule.toKnock(all, later + seconds(2)).waited.empty());
    EXPECT_EQ(schedule.toKnock(all, later + seconds(3)).waited, std::vector<Key>{slow}) << "after its pause";
}

// A second knock after a late answer that ends without an answer (the
// instrument stopped again) leaves the next late answer a second knock of its
// own, not a failure without one.
TEST(ProbeScheduleTest, ALateAnswerAfterASecondKnockThatFailedIsKnockedAgainToo) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key key{"/a", 1};
    schedule.toKnock({key}, start);
    schedule.knocked(key, Knock::waiting, start);
    const Clock::time_point late = start + seconds(20);
    schedule.knocked(key, Knock::answered, late);
    ASSERT_EQ(schedule.toKnock({key}, late).newcomers, std::vector<Key>{key});
    schedule.knocked(key, Knock::busy, late);

    const Clock::time_point again = KnockTicks::lookFor(late);
    ASSERT_EQ(schedule.toKnock({key}, again).waited, std::vector<Key>{key}) << "at the look of a knock then";
    schedule.knocked(key, Knock::waiting, again);
    schedule.knocked(key, Knock::answered, again + seconds(20));
    EXPECT_EQ(schedule.toKnock({key}, again + seconds(20)).newcomers, std::vector<Key>{key}) << "knocked again at once";
}

// A knock that found no instrument is made anew at its look, on a new
// connection: a question read and not answered by then may have been dropped
// (taken while the instrument started), and a socket that answered with bytes
// that are no answer, ended the connection or kept its queue full may answer
// as an instrument by then. One whose question waits unread is kept: its
// answer comes when it reads it.
TEST(ProbeScheduleTest, AKnockThatFoundNoInstrumentIsMadeAnewAtItsLook) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key dropped{"/a", 1}, unread{"/b", 1}, stranger{"/c", 1}, closed{"/d", 1}, busy{"/e", 1};
    const std::vector<Key> all{dropped, unread, stranger, closed, busy};
    schedule.toKnock(all, start);
    for (const Key& key : {dropped, unread, stranger, closed}) EXPECT_TRUE(schedule.knocked(key, Knock::waiting, start));
    EXPECT_FALSE(schedule.knocked(busy, Knock::busy, start));
    EXPECT_FALSE(schedule.knocked(stranger, Knock::stranger, start + milliseconds(10)));
    EXPECT_FALSE(schedule.knocked(closed, Knock::closed, start + milliseconds(10)));
    const Clock::time_point look = start + ProbeSchedule::kLookEvery;
    EXPECT_TRUE(schedule.knocked(dropped, Knock::taken, look - milliseconds(1))) << "its answer may be coming";
    EXPECT_TRUE(inOrder(schedule.toKnock(all, look - milliseconds(1))).empty()) << "none due before the look";
    EXPECT_FALSE(schedule.knocked(dropped, Knock::taken, look)) << "given up";
    EXPECT_TRUE(schedule.knocked(unread, Knock::waiting, look));
    EXPECT_TRUE(schedule.knocked(unread, Knock::waiting, look + seconds(60)));
    EXPECT_EQ(schedule.knocking(), std::vector<Key>{unread});
    EXPECT_EQ(schedule.toKnock(all, look).waited, (std::vector<Key>{dropped, stranger, closed, busy}));

    // Made anew, its question is answered at once: it is probed as a
    // newcomer is, since none of its knocks failed a probe.
    EXPECT_TRUE(schedule.knocked(dropped, Knock::waiting, look));
    EXPECT_FALSE(schedule.knocked(dropped, Knock::answered, look + milliseconds(10)));
    EXPECT_EQ(schedule.toProbe(all).newcomers, std::vector<Key>{dropped});
    // Found read after its look (a stopped process that went on and dropped
    // it): made anew at the look that finds it so.
    EXPECT_FALSE(schedule.knocked(unread, Knock::taken, look + seconds(61)));
    EXPECT_EQ(schedule.toKnock(all, look + seconds(61)).waited, (std::vector<Key>{unread, stranger, closed, busy}));
}

// Hundreds of sockets that never answer as an instrument are asked again in
// turn, a bounded number a tick however many updates there are, those due
// longest first.
TEST(ProbeScheduleTest, AtMostKMaxRetriesPerTickAreKnockedAgainTheOnesDueLongestFirst) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    std::vector<Key> all;
    for (std::size_t i = 0; i < ProbeSchedule::kMaxRetriesPerTick + 10; ++i) all.emplace_back("/s", i);
    EXPECT_EQ(schedule.toKnock(all, start).newcomers.size(), all.size()) << "newcomers are not held back";
    for (const Key& key : all) schedule.knocked(key, Knock::stranger, start);
    const Clock::time_point look = start + ProbeSchedule::kLookEvery;
    const std::vector<Key> first = schedule.toKnock(all, look).waited;
    EXPECT_EQ(first, std::vector<Key>(all.begin(), all.begin() + long(ProbeSchedule::kMaxRetriesPerTick)));
    for (const Key& key : first) schedule.knocked(key, Knock::stranger, look);
    EXPECT_TRUE(schedule.toKnock(all, look + ProbeSchedule::kLookEvery / 2).waited.empty())
        << "a client's update within the tick knocks none of those left over";
    // Those left over first, then those knocked at the look before.
    const std::vector<Key> second = schedule.toKnock(all, look + ProbeSchedule::kLookEvery).waited;
    ASSERT_EQ(second.size(), ProbeSchedule::kMaxRetriesPerTick);
    const auto leftOver = all.begin() + long(ProbeSchedule::kMaxRetriesPerTick);
    EXPECT_EQ(std::vector<Key>(second.begin(), second.begin() + (all.end() - leftOver)),
              std::vector<Key>(leftOver, all.end()));
    EXPECT_EQ(second[std::size_t(all.end() - leftOver)], all.front());
}

// An instrument that answers late beside knocks that fill every slot: its
// second knock is made before every other that is due, and may take the
// place of the knock that waited longest, as a newcomer's may.
TEST(ProbeScheduleTest, TheSecondKnockAfterALateAnswerGoesBeforeThoseDueAndMayTakeTheLongestWaitingKnocksPlace) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key late{"/a", 1}, notYetKnocked{"/b", 1}, retried{"/c", 1}, silent{"/d", 1};
    const std::vector<Key> all{late, notYetKnocked, retried, silent};
    schedule.toKnock(all, start);
    schedule.knocked(late, Knock::waiting, start);
    schedule.knocked(silent, Knock::waiting, start);
    schedule.knocked(retried, Knock::busy, start);
    const Clock::time_point answered = start + seconds(5);
    schedule.knocked(late, Knock::answered, answered);
    const ProbeSchedule::Due due = schedule.toKnock(all, answered);
    EXPECT_EQ(due.newcomers, std::vector<Key>{late});
    EXPECT_EQ(due.waited, (std::vector<Key>{notYetKnocked, retried}));
    Key given;
    EXPECT_TRUE(schedule.evictable(true, answered, given));
    EXPECT_EQ(given, silent);
}

TEST(ProbeScheduleTest, TheNextLookIsWhenAKnockIsDueToBeLookedAtOrAPlugInToBeKnockedAgain) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key knocked{"/a", 1}, busy{"/b", 1};
    EXPECT_EQ(schedule.nextDue(start), Clock::time_point::max()) << "nothing asked";
    schedule.toKnock({knocked, busy}, start);
    schedule.knocked(knocked, Knock::waiting, start);
    const Clock::time_point full = start + milliseconds(700);
    schedule.knocked(busy, Knock::busy, full);
    const Clock::time_point look = start + ProbeSchedule::kLookEvery;
    EXPECT_EQ(schedule.nextDue(start), look) << "the knock's look";
    // Looked at, its question unread: nothing more to look at until it answers.
    schedule.knocked(knocked, Knock::waiting, look);
    EXPECT_EQ(schedule.nextDue(look), KnockTicks::lookFor(full)) << "the busy one, at the look of a knock then";
    // It answered, and its probe failed: due after its pause.
    schedule.started(knocked, false, false);
    schedule.failed(knocked, look + milliseconds(20));
    schedule.toKnock({knocked, busy}, KnockTicks::lookFor(full));
    schedule.knocked(busy, Knock::refused, KnockTicks::lookFor(full));
    const Clock::time_point refusedAgainAt = KnockTicks::lookFor(KnockTicks::lookFor(full));
    EXPECT_EQ(schedule.nextDue(look + milliseconds(20)), refusedAgainAt)
        << "refused once: asked again at the look of a knock then";
    EXPECT_EQ(schedule.nextDue(refusedAgainAt), look + milliseconds(20) + ProbeSchedule::pauseAfter(1))
        << "the failed one, after its pause";
    schedule.toKnock({busy}, start + seconds(4));
    schedule.knocked(busy, Knock::refused, start + seconds(4));
    schedule.found(knocked);
    EXPECT_EQ(schedule.nextDue(start + seconds(4)), Clock::time_point::max()) << "refused twice: never due";
}

TEST(ProbeScheduleTest, AKnockGivesWayToANewcomerAtOnceAndToARetryOnceItWaitedTheLongestPause) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key older{"/a", 1}, newer{"/b", 1};
    Key given;
    EXPECT_FALSE(schedule.evictable(true, start, given)) << "no knock waits";
    schedule.toKnock({older, newer}, start);
    schedule.knocked(older, Knock::waiting, start);
    schedule.knocked(newer, Knock::waiting, start + seconds(1));
    EXPECT_TRUE(schedule.evictable(true, start + seconds(1), given));
    EXPECT_EQ(given, older);
    EXPECT_FALSE(schedule.evictable(false, start + ProbeSchedule::kLongestPause - seconds(1), given));
    EXPECT_TRUE(schedule.evictable(false, start + ProbeSchedule::kLongestPause, given));
    EXPECT_EQ(given, older);
}

TEST(ProbeScheduleTest, APlugInRefusedTwiceIsNotKnockedAgainWhileAnotherPlugInAtThePathAndAFoundOneStartAfresh) {
    using Knock = ProbeSchedule::Knock;
    ProbeSchedule schedule;
    const Clock::time_point start = onATick();
    const Key old{"/a", 1}, anew{"/a", 2}, other{"/b", 1};
    schedule.toKnock({old, other}, start);
    // Refused once: it may not listen yet, and is asked again after a pause.
    schedule.knocked(old, Knock::refused, start);
    EXPECT_TRUE(inOrder(schedule.toKnock({old}, start)).empty());
    EXPECT_EQ(schedule.toKnock({old}, start + seconds(1)).waited, std::vector<Key>{old});
    schedule.knocked(old, Knock::refused, start + seconds(1));
    for (int i = 0; i < 5; ++i) schedule.failed(other, start);
    EXPECT_TRUE(inOrder(schedule.toKnock({old, other}, start + seconds(15))).empty());
    EXPECT_EQ(schedule.toKnock({old, other}, start + seconds(1000)).waited, std::vector<Key>{other})
        << "refused twice: not asked again";
    EXPECT_EQ(schedule.toKnock({old, anew, other}, start + seconds(15)).newcomers, std::vector<Key>{anew});
    // The old plug-in is gone from the folder: forgotten.
    schedule.keepOnly({anew, other});
    EXPECT_EQ(schedule.toKnock({old}, start).newcomers, std::vector<Key>{old});
    schedule.found(other);
    EXPECT_EQ(schedule.toKnock({other}, start).newcomers, std::vector<Key>{other});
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
