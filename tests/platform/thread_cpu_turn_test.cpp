#include "platform/thread/CpuTurn.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnix {
namespace platform {
namespace {

using std::chrono::microseconds;
using Clock = CpuTurn::Clock;

// A thread's work as the turn sees it, on a clock the test moves: pieces of
// work one after another, a sleep after every `sleepEvery` of work (zero:
// never), and `othersKeepCpu` for which the threads it gives way to keep the
// CPU.
struct Work {
    const char* name;
    microseconds piece;
    microseconds sleepEvery;
    microseconds othersKeepCpu;
    int pieces;
    int givesWay;
};

int giveWaysOf(const Work& work) {
    Clock::time_point now{};
    CpuTurn turn(now);
    microseconds sinceSleep{0};
    int given = 0;
    for (int i = 0; i < work.pieces; ++i) {
        if (work.sleepEvery.count() != 0 && sinceSleep >= work.sleepEvery) {
            now += microseconds(1000);
            turn.rested(now);
            sinceSleep = microseconds(0);
        }
        if (turn.between([&] { return now; }, [&] { now += work.othersKeepCpu; }))
            ++given;
        now += work.piece;
        sinceSleep += work.piece;
    }
    return given;
}

TEST(CpuTurnTest, GivesWayOnlyOnceATurnOfWorkHasPassedSinceTheThreadSleptOrHadTheCpuBack) {
    const microseconds turn = CpuTurn::kTurn;
    const microseconds piece = turn / 20;
    const Work cases[] = {
        // A client asking one request at a time: the thread sleeps between
        // them, and no request costs a system call.
        {"requests one at a time", piece, piece, microseconds(0), 1000, 0},
        {"short runs between sleeps", piece, turn * 3 / 4, microseconds(0), 1000, 0},
        // A client pipelining thousands: once per turn of work.
        {"a flood on a CPU of its own", piece, microseconds(0), microseconds(0), 201, 10},
        // The turn counts from when the thread has its CPU again, not from
        // when it gave way: however long the others kept it, the thread works
        // a whole turn before it gives way again.
        {"a flood on a busy CPU", piece, microseconds(0), turn * 15, 201, 10},
        // A piece longer than a turn: the thread gives way before each next one.
        {"pieces longer than a turn", turn * 5 / 2, microseconds(0), turn / 2, 10, 9},
    };
    for (const Work& work : cases) EXPECT_EQ(giveWaysOf(work), work.givesWay) << work.name;
}

}  // namespace
}  // namespace platform
}  // namespace tarnix
