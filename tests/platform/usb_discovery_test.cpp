// The bus of the socket layer: of the sockets in the instrument folder it
// lists only those that answered as instruments, beside any number of others,
// with a bounded number of connections waiting.
#include "platform/usb/InstrumentDiscovery.h"
#include "platform/usb/SocketBackend.h"

#include "platform/usb/InstrumentDirectory.h"
#include "platform/usb/KnockTicks.h"
#include "support/FolderSocket.h"
#include "support/ScratchFolder.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace platform {
namespace usb {
namespace {

using namespace std::chrono_literals;
using test::FolderSocket;

std::vector<std::string> pathsOf(const std::string& folder, const char* kind, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/%s-%02d.sock", kind, i);
        paths.push_back(folder + name);
    }
    return paths;
}

std::vector<std::string> listed(SocketBackend& backend) {
    uint32_t error = kErrorGenFailure;
    std::vector<std::string> paths;
    for (const InterfaceEntry& entry : backend.enumerate(kInstrumentClassGuid, error)) paths.push_back(entry.path);
    EXPECT_EQ(error, kErrorSuccess);
    return paths;
}

// A knock is looked at on the tick after it once it has waited kLookAfter;
// one made late in its tick as soon as it has, not a tick later.
TEST(KnockTicksTest, AKnockIsLookedAtOnTheNextTickOnceItHasWaitedKLookAfter) {
    static_assert(KnockTicks::kLookAfter <= KnockTicks::kLookEvery, "a knock is looked at within two ticks");
    const KnockTicks::Clock::time_point tick = KnockTicks::tickOf(KnockTicks::Clock::now());
    const KnockTicks::Clock::duration every = KnockTicks::kLookEvery, after = KnockTicks::kLookAfter;
    const struct {
        KnockTicks::Clock::duration knocked;  // after a tick
        KnockTicks::Clock::duration looked;
    } cases[] = {{0ms, every},
                 {after - 1ms, every},
                 {every - after, every},
                 {every - after + 1ms, every + 1ms},
                 {every - 1ms, every + after - 1ms},
                 {every, 2 * every}};
    for (const auto& c : cases)
        EXPECT_EQ(KnockTicks::lookFor(tick + c.knocked), tick + c.looked)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.knocked).count() << " ms after a tick";
}

TEST(InstrumentBusTest, ListsOnlyTheSocketsThatAnswerAsInstrumentsBesideAllOthers) {
    const std::string folder = test::makeScratchFolder("qvbus-test");
    // Of every kind that is no instrument, some; named to sort on both sides
    // of the instrument's.
    std::vector<std::unique_ptr<FolderSocket>> others;
    others.push_back(std::make_unique<FolderSocket>(pathsOf(folder, "a-silent", 20), FolderSocket::Kind::accepting));
    others.push_back(std::make_unique<FolderSocket>(pathsOf(folder, "a-garbage", 20), FolderSocket::Kind::accepting,
                                                    "HTTP/1.0 400 Bad Request\r\n\r\n"));
    others.push_back(
        std::make_unique<FolderSocket>(pathsOf(folder, "z-unaccepting", 20), FolderSocket::Kind::neverAccepting));
    others.push_back(std::make_unique<FolderSocket>(pathsOf(folder, "z-stale", 20), FolderSocket::Kind::stale));
    for (const auto& other : others) ASSERT_TRUE(other->listening());
    const std::string path = folder + "/lq3-1.sock";
    SocketBackend backend(folder);
    {
        FolderSocket instrument(path, FolderSocket::Kind::answering);
        ASSERT_TRUE(instrument.listening());
        std::vector<std::string> found;
        const auto allTried = [&] {
            for (const auto& other : others)
                if (!other->tried()) return false;
            return true;
        };
        // Until the instrument is listed and every other socket was asked.
        EXPECT_TRUE(test::waitUntil(
            [&] {
                found = listed(backend);
                EXPECT_LE(found.size(), 1u);
                return found.size() == 1 && allTried();
            },
            30s));
        EXPECT_EQ(found, std::vector<std::string>{path});
        EXPECT_EQ(listed(backend), std::vector<std::string>{path}) << "listed while its socket stands";
    }
    // Pulled out: its socket is gone.
    EXPECT_TRUE(listed(backend).empty());
    ::rmdir(folder.c_str());
}

TEST(InstrumentBusTest, KnocksThatWaitStayWithinTheirShareAndANewcomerIsAskedAtOnce) {
    const std::string folder = test::makeScratchFolder("qvbus-test");
    // Sockets that queue the connections they never accept: each knock there
    // waits, holding a descriptor.
    const std::vector<std::string> paths = pathsOf(folder, "hung", 40);
    FolderSocket hung(paths, FolderSocket::Kind::neverAccepting);
    ASSERT_TRUE(hung.listening());
    constexpr std::size_t kShare = 8;
    InstrumentDiscovery discovery(kShare);
    std::set<InstrumentDiscovery::Key> present;
    for (const std::string& path : paths) present.emplace(path, 1);
    // Many looks, a tick apart as the clock goes by hand.
    auto now = InstrumentDiscovery::Clock::now();
    for (int look = 0; look < 20; ++look, now += 1s) {
        EXPECT_TRUE(discovery.instruments(present, now).empty());
        EXPECT_LE(discovery.knocksWaiting(), kShare);
    }
    EXPECT_EQ(discovery.knocksWaiting(), kShare) << "the share is used";
    // An instrument plugged in beside them is asked, and listed, at that look.
    const std::string path = folder + "/lq3-1.sock";
    FolderSocket instrument(path, FolderSocket::Kind::answering);
    ASSERT_TRUE(instrument.listening());
    present.emplace(path, 1);
    const auto listedThen = [&] {
        for (const auto& key : discovery.instruments(present, now)) EXPECT_EQ(key.first, path);
        EXPECT_LE(discovery.knocksWaiting(), kShare);
        return instrument.connections() > 0 && !discovery.instruments(present, now).empty();
    };
    EXPECT_TRUE(test::waitUntil(listedThen, 30s)) << "the knock that waited longest gave way";
    ::rmdir(folder.c_str());
}

// An instrument that boots beside sockets that are no instrument, in a folder
// looked at on a clock the test drives as the server thread would: at the
// looks the discovery asks for, at least a moment and at most a tick apart,
// none before the point of its tick the case lets the thread run (one at
// batch priority on a busy machine), and at once when an answer comes. Between
// two looks every socket takes what came, as its program would within
// milliseconds. While it boots, the instrument reads the questions it is asked
// and drops them; it can answer from just after the one the run lets it drop
// last, and is listed by the look that its answer brings.
struct BootingBeside {
    const char* name;
    std::size_t knockShare;
    int dropping;     // sockets that read every question and never answer
    int garbage;      // sockets that answer with bytes that are no instrument's
    int unaccepting;  // sockets that never accept
    // How far into each tick the server thread first gets to run, tick after
    // tick, over and over.
    std::vector<std::chrono::milliseconds> lateness;
};

std::ostream& operator<<(std::ostream& out, const BootingBeside& c) { return out << c.name; }

class InstrumentDiscoveryScheduleTest : public ::testing::TestWithParam<BootingBeside> {
protected:
    using Clock = InstrumentDiscovery::Clock;
    static constexpr Clock::duration kTick = InstrumentDiscovery::kLookEvery;
    // Of the server thread's wait (ServerImpl::run): the least and the most
    // between two looks.
    static constexpr Clock::duration kLookAgainAfter = std::chrono::milliseconds(50);
    static constexpr Clock::duration kPassInterval = std::chrono::seconds(1);
    // The others have been there a while when the instrument comes.
    static constexpr int kTicksBeforeIt = 5;

    // From the moment the instrument could answer, having dropped
    // `questionsDropped` questions, until it was listed; none when it was not.
    std::optional<Clock::duration> listedAfterBoot(int questionsDropped) {
        const BootingBeside& c = GetParam();
        const std::string folder = test::makeScratchFolder("qvbus-schedule");
        const auto byHand = FolderSocket::Served::byHand;
        const std::vector<std::string> dropping = pathsOf(folder, "hung-dropping", c.dropping);
        const std::vector<std::string> garbage = pathsOf(folder, "hung-garbage", c.garbage);
        const std::vector<std::string> unaccepting = pathsOf(folder, "hung-unaccepting", c.unaccepting);
        const std::string path = folder + "/lq3-1.sock";  // named to sort after the others: its retry comes last
        std::vector<std::unique_ptr<FolderSocket>> sockets;
        sockets.push_back(std::make_unique<FolderSocket>(dropping, FolderSocket::Kind::accepting, "", byHand));
        sockets.push_back(std::make_unique<FolderSocket>(garbage, FolderSocket::Kind::accepting,
                                                         "HTTP/1.0 400 Bad Request\r\n\r\n", byHand));
        sockets.push_back(std::make_unique<FolderSocket>(unaccepting, FolderSocket::Kind::neverAccepting));
        sockets.push_back(std::make_unique<FolderSocket>(path, FolderSocket::Kind::boots, "", byHand));
        FolderSocket& instrument = *sockets.back();
        for (const auto& socket : sockets) EXPECT_TRUE(socket->listening());
        std::set<InstrumentDiscovery::Key> present;
        for (const auto* paths : {&dropping, &garbage, &unaccepting})
            for (const std::string& hung : *paths) present.emplace(hung, 1);

        InstrumentDiscovery discovery(c.knockShare);
        using std::chrono::seconds;
        const Clock::time_point start(std::chrono::duration_cast<seconds>(Clock::now().time_since_epoch()) + kTick);
        const Clock::time_point itComes = start + kTicksBeforeIt * kTick;
        const Clock::time_point end = itComes + (3 * questionsDropped + 10) * kTick;
        std::optional<Clock::time_point> canAnswer;
        std::optional<Clock::duration> listed;
        for (Clock::time_point planned = start; !listed && planned < end;) {
            const auto tick = (planned - start) / kTick;
            const Clock::time_point now =
                std::max(planned, start + tick * kTick + c.lateness[std::size_t(tick) % c.lateness.size()]);
            if (now >= itComes) present.emplace(path, 1);
            std::vector<InstrumentDiscovery::Key> found = discovery.instruments(present, now);
            for (const auto& socket : sockets) socket->serveWhatCame();
            if (discovery.collect()) found = discovery.instruments(present, now);
            EXPECT_LE(discovery.knocksWaiting(), c.knockShare);
            if (!found.empty()) {
                EXPECT_TRUE(canAnswer.has_value()) << "listed before it could answer";
                listed = now - canAnswer.value_or(now);
            }
            if (!canAnswer && instrument.connections() >= questionsDropped) {
                instrument.answerFromNow();
                canAnswer = now;
            }
            planned = std::min(now + kPassInterval, std::max(discovery.nextLook(), now + kLookAgainAfter));
        }
        sockets.clear();
        ::rmdir(folder.c_str());
        return listed;
    }
};

TEST_P(InstrumentDiscoveryScheduleTest, ListsAnInstrumentThatDroppedQuestionsWhileItBootedWithinThreeSeconds) {
    // Whatever the phase of its retries: it boots after its first question,
    // after its second, ...
    for (int dropped = 1; dropped <= 8; ++dropped) {
        const std::optional<Clock::duration> listed = listedAfterBoot(dropped);
        ASSERT_TRUE(listed.has_value()) << "not listed; booted after " << dropped << " questions";
        const double secondsToListing = std::chrono::duration<double>(*listed).count();
        EXPECT_LE(secondsToListing, 3.0) << "booted after " << dropped << " questions";
    }
}

using std::chrono::milliseconds;
INSTANTIATE_TEST_SUITE_P(
    Looks, InstrumentDiscoveryScheduleTest,
    ::testing::Values(
        // More sockets than knocks may wait (those that read and drop their
        // questions fewer), looked at on time.
        BootingBeside{"OnTimeBesideOthers", 16, 12, 6, 6, {milliseconds(10)}},
        // Alone; a look just past the middle of its tick, one nearly a tick
        // late three ticks on.
        BootingBeside{"LateAlone", 16, 0, 0, 0,
                      {milliseconds(550), milliseconds(10), milliseconds(10), milliseconds(960)}},
        // Beside them; a look just past the middle of its tick, one nearly a
        // tick late two ticks on, looks on time between them.
        BootingBeside{"LateBesideOthers", 16, 12, 6, 6,
                      {milliseconds(550), milliseconds(10), milliseconds(960), milliseconds(10)}}),
    [](const ::testing::TestParamInfo<BootingBeside>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usb
}  // namespace platform
}  // namespace tarnix
