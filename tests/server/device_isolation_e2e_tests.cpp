// One instrument's trouble stays its own, end to end with the qvServer program
// and lq3sim processes: an instrument that stops taking data while its groups
// are built holds up no answer about the server or another instrument, hung
// sockets in the instrument folder hold up no new instrument's listing and
// cost a bounded number of threads and connections, and what an instrument
// repeats at will reaches the log at a bounded rate.
#include "BinaryTestSupport.h"
#include "DeviceE2ESupport.h"
#include "link/ProbeSchedule.h"
#include "support/FolderSocket.h"
#include "support/Sanitizers.h"
#include "support/SlowBootRelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::addLine;
using test::message;
using test::pathBody;

class DeviceIsolation : public test::DeviceServerFixture {
protected:
    using Clock = std::chrono::steady_clock;

    // A server for each test: the instruments of one test (flooding, stalled,
    // silent, announced or not) leave nothing behind for the next.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override {
        DeviceServerFixture::SetUpTestSuite();
        DeviceServerFixture::SetUp();
    }
    void TearDown() override {
        trees_.reset();
        probe_.reset();
        DeviceServerFixture::TearDownTestSuite();
    }

    std::string simulatorOutput(uint32_t serial) const {
        return test::fileText(server_->workDirectory() + "/lq3sim-" + std::to_string(serial) + ".out");
    }
    std::size_t occurrencesInTest(const std::string& text) const {
        return test::occurrences(outputOfTest(), text);
    }
    // How long an instrument takes here now from plug-in to announcement,
    // before anything that could hold one up is in the folder.
    std::chrono::milliseconds yardstick(uint32_t serial) { return test::timeToAnnounce(*server_, *trees_, serial); }
    // The bound on a new instrument's listing beside what the test put into
    // the folder: its knock's answer, when it came too late to be taken at
    // once, waits for the next look (kLookAfter, then a tick).
    std::chrono::milliseconds listedBound(uint32_t yardstickSerial, std::chrono::milliseconds floor) {
        using detail::ProbeSchedule;
        const auto look = std::chrono::duration_cast<std::chrono::milliseconds>(ProbeSchedule::kLookAfter +
                                                                                 ProbeSchedule::kLookEvery);
        return test::listedWithin(yardstick(yardstickSerial), look, floor);
    }
    // The instrument plugged in at `plugged` is listed within `bound`; when
    // late, the failure says how late.
    void expectListedInTime(uint32_t serial, Clock::time_point plugged, std::chrono::milliseconds bound) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(plugged + bound - Clock::now());
        const bool inTime = trees_->waitFor(test::addLine(serial), std::max(left, 0ms));
        ASSERT_TRUE(inTime || trees_->waitFor(test::addLine(serial), 30s)) << trees_->received() << outputOfTest();
        EXPECT_TRUE(inTime) << "listed " << std::chrono::duration<double>(Clock::now() - plugged).count()
                            << " s after it was plugged in, bound " << bound.count() << " ms";
    }
};

// A binary-protocol client that asks gets and finds their answers.
class BinaryAsker {
public:
    explicit BinaryAsker(uint16_t port) : client_(port) {
        ok_ = client_.connected() && client_.waitFor("\r\n");
        client_.clear();
        ok_ = ok_ && client_.send("proto bin\n") &&
              test::waitUntil([&] { return readAWhile() && client_.received().size() >= wire::kHelloSize; }, 10s) &&
              client_.received()[0] == char(wire::MSG_HELLO);
        client_.clear();
    }
    bool ok() const { return ok_; }
    bool ask(const std::string& path, uint16_t sequenceId) {
        const test::Bytes request = message(wire::MSG_GET_VALUE, sequenceId, pathBody(path));
        return client_.send(std::string(request.begin(), request.end()));
    }
    // Whether the value of the get with this id has come, with the path asked
    // for; an error reply in its place fails the test.
    bool valueCame(uint16_t sequenceId, const std::string& eventPath) {
        readAWhile();
        for (const test::Message& m : test::splitMessages(client_.received())) {
            if (m.header.sequenceId != sequenceId) continue;
            EXPECT_NE(m.header.type, wire::MSG_ERROR_REPLY) << "get " << sequenceId << " failed";
            if (m.header.type == wire::MSG_VALUE_EVENT && m.eventPath() == eventPath) return true;
        }
        return false;
    }

private:
    // Reads what arrives for a moment (the client only reads while it waits).
    bool readAWhile() {
        client_.waitFor("\x01 never sent", 5ms);
        return true;
    }

    test::TestClient client_;
    bool ok_ = false;
};

// The stalled write waits for its time-out (2 s), then ends its device
// object. Every answer must come while it still waits: read off the sockets,
// then the log shows no time-out yet. A machine that held this test up past
// the time-out after the answers came leaves that open: the stall is made
// again with another instrument; answers that waited for the stall come
// after its time-out every time.
TEST_F(DeviceIsolation, AnInstrumentStalledWhileItsGroupsAreBuiltHoldsUpNoAnswerAboutOtherTrees) {
    constexpr uint32_t kHealthy = 3701;
    constexpr uint32_t kStalled = 3702;
    constexpr int kStalls = 3;
    const std::string timedOut = "Warning: Clearing bulk pipes ...";
    auto healthy = plug(kHealthy, {"--running"});
    ASSERT_TRUE(trees_->waitFor(addLine(kHealthy), 15s)) << trees_->received();
    auto text = test::greetedClient(server_->port());
    BinaryAsker binary(server_->port());
    ASSERT_TRUE(binary.ok());
    const std::string healthyPath = "/dev" + std::to_string(kHealthy) + "/oscs/0/freq";
    const std::string healthyEvent = "/DEV" + std::to_string(kHealthy) + "/OSCS/0/FREQ";

    for (int stall = 0; stall < kStalls; ++stall) {
        SCOPED_TRACE("stall " + std::to_string(stall + 1));
        const uint32_t serial = kStalled + 10 * uint32_t(stall);
        const std::size_t timeOutsBefore = occurrencesInTest(timedOut);
        const std::size_t endsBefore = occurrencesInTest("Device does no more receive write data.");
        // The instrument takes the writes of its feature-list discovery, then
        // none: the next one is the status read that its CPUs' group asks for
        // while the groups are built.
        auto stalled = plug(serial, {"--running", "--stall-out=5"});
        ASSERT_TRUE(test::waitUntil(
            [&] { return simulatorOutput(serial).find("lq3sim: OUT transfer stalled") != std::string::npos; }, 15s))
            << outputOfTest();
        // Seen only after its time-out: nothing to judge, made again.
        bool inTime = occurrencesInTest(timedOut) == timeOutsBefore;
        if (inTime) {
            text->clear();
            const uint16_t first = uint16_t(11 + 2 * stall), second = uint16_t(first + 1);
            ASSERT_TRUE(text->send("/qv/about/revision ?\n" + healthyPath + " ?\n"));
            ASSERT_TRUE(binary.ask("/qv/about/revision", first));
            ASSERT_TRUE(binary.ask(healthyPath, second));
            EXPECT_TRUE(text->waitFor("/QV/ABOUT/REVISION: ", 20s)) << text->received();
            EXPECT_TRUE(text->waitFor(healthyEvent + ": ", 20s)) << text->received();
            EXPECT_TRUE(test::waitUntil([&] { return binary.valueCame(first, "/QV/ABOUT/REVISION"); }, 20s));
            EXPECT_TRUE(test::waitUntil([&] { return binary.valueCame(second, healthyEvent); }, 20s));
            // Every answer came while the stalled write still waited.
            inTime = occurrencesInTest(timedOut) == timeOutsBefore;
        }

        // The write's time-out ends that device object, as before.
        EXPECT_TRUE(test::waitUntil([&] { return occurrencesInTest(timedOut) > timeOutsBefore; }, 20s))
            << outputOfTest();
        EXPECT_TRUE(test::waitUntil(
            [&] { return occurrencesInTest("Device does no more receive write data.") > endsBefore; }, 10s))
            << outputOfTest();
        stalled->unplug();
        if (inTime) break;
        EXPECT_LT(stall + 1, kStalls) << "the answers came after the stalled write's time-out every time\n"
                                      << outputOfTest();
    }
    healthy->unplug();
}

TEST_F(DeviceIsolation, HungSocketsInTheInstrumentFolderHoldUpNoNewInstrumentsListing) {
    // One takes connections and never answers (a hung instrument), one never
    // takes them (a stopped simulator). Each costs its own probe, the
    // time-outs of its requests (a second and more), which a new instrument
    // does not wait for: it is listed about as soon as one plugged in beside
    // nothing.
    constexpr uint32_t kNew = 3731;
    const auto bound = listedBound(kNew + 100, 2500ms);
    const std::string folder = server_->instrumentDirectory();
    test::FolderSocket hung(folder + "/hung.sock", test::FolderSocket::Kind::accepting);
    test::FolderSocket stopped(folder + "/stopped.sock", test::FolderSocket::Kind::neverAccepting);
    ASSERT_TRUE(hung.listening() && stopped.listening());
    // Both have been found and are being probed: a request waits unanswered
    // in one, a connection in the other's accept queue.
    ASSERT_TRUE(test::waitUntil([&] { return hung.tried() && stopped.tried(); }, 10s)) << outputOfTest();

    const Clock::time_point plugged = Clock::now();
    auto instrument = plug(kNew, {"--running"});
    expectListedInTime(kNew, plugged, bound);
    EXPECT_EQ(roots(), "QV\nDEV" + std::to_string(kNew) + "\n");
    instrument->unplug();
    EXPECT_TRUE(trees_->waitFor(test::removeLine(kNew), 10s)) << trees_->received();
}

TEST_F(DeviceIsolation, AHundredHungSocketsCostBoundedThreadsAndConnectionsAndHoldUpNoNewInstrument) {
    // Each probe costs two threads (its own and its connection's receiver)
    // and two connections (the question whether the socket takes one, then
    // its own); each of a hung socket lasts at least a control request's
    // time-out.
    using detail::ProbeSchedule;
    constexpr int kHung = 100;
    constexpr uint32_t kNew = 3732;
    const auto listedIn = listedBound(kNew + 100, 2500ms);
    const int before = server_->threads();
    const int bound = before + 2 * int(ProbeSchedule::kMaxProbesAtOnce);
    int peak = before;
    const auto sample = [&] { peak = std::max(peak, server_->threads()); };

    const std::string folder = server_->instrumentDirectory();
    std::vector<std::unique_ptr<test::FolderSocket>> hung;
    for (int i = 0; i < kHung; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/hung-%03d.sock", i);
        hung.push_back(std::make_unique<test::FolderSocket>(folder + name, test::FolderSocket::Kind::accepting));
        ASSERT_TRUE(hung.back()->listening());
    }
    const auto connections = [&] {
        int count = 0;
        for (const auto& socket : hung) count += socket->connections();
        return count;
    };
    // Every one has been probed: its request waits unanswered.
    const bool tried = test::waitUntil(
        [&] {
            sample();
            for (const auto& socket : hung)
                if (!socket->tried()) return false;
            return true;
        },
        60s);
    EXPECT_LE(peak, bound) << "threads of the server: " << before << " before the hung sockets";
    ASSERT_TRUE(tried) << outputOfTest();

    // A new instrument beside them, while their retries keep probes running.
    const Clock::time_point plugged = Clock::now();
    const int connectionsBefore = connections();
    auto instrument = plug(kNew, {"--running"});
    expectListedInTime(kNew, plugged, listedIn);
    // Meanwhile the hung sockets had no more connections than the probes
    // that can run in that time make, and the knocks made anew at the ticks
    // that fell within it: each read the question and kept silent, and is
    // asked again on a new connection at every tick, at most
    // kMaxRetriesPerTick of them a tick. A slow machine (a sanitizer's
    // build) stretches the time over more ticks.
    const double seconds = std::chrono::duration<double>(Clock::now() - plugged).count();
    const int made = connections() - connectionsBefore;
    const double ticks = std::floor(seconds) + 1.0;
    const double retriesPerTick = double(std::min<std::size_t>(kHung, ProbeSchedule::kMaxRetriesPerTick));
    EXPECT_LE(made, 2.0 * ProbeSchedule::kMaxProbesAtOnce * (seconds + 1.0) + retriesPerTick * ticks)
        << made << " connections to " << kHung << " hung sockets in " << seconds << " s";
    EXPECT_EQ(roots(), "QV\nDEV" + std::to_string(kNew) + "\n");
    instrument->unplug();
    EXPECT_TRUE(trees_->waitFor(test::removeLine(kNew), 10s)) << trees_->received();
}

TEST_F(DeviceIsolation, StrangersThatAnswerAtOnceAndSortFirstCostNoProbeAndHoldUpNoNewInstrument) {
    // Each answers every question at once with a line of text, which no
    // instrument sends; each sorts ahead of the instrument, which comes right
    // after them.
    constexpr int kStrangers = 100;
    constexpr uint32_t kNew = 3733;
    // An instrument and an update beside nothing, timed as yardsticks: a
    // stranger that cost a probe would cost its requests' time-outs, a
    // second and more.
    const auto bound = listedBound(kNew + 100, test::kSanitizerBuild ? 6000ms : 2500ms);
    std::chrono::milliseconds slowestUpdate{0};
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point asked = Clock::now();
        ASSERT_TRUE(test::carryOut(*probe_, "update\n")) << probe_->received();
        slowestUpdate = std::max(slowestUpdate, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
    }
    const auto updateBound = std::max<std::chrono::milliseconds>(test::kSanitizerBuild ? 3000ms : 1000ms, 3 * slowestUpdate);
    const int before = server_->threads();
    int peak = before;
    const auto sample = [&] { peak = std::max(peak, server_->threads()); };
    std::vector<std::string> paths;
    for (int i = 0; i < kStrangers; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/a-stranger-%03d.sock", i);
        paths.push_back(server_->instrumentDirectory() + name);
    }
    test::FolderSocket strangers(paths, test::FolderSocket::Kind::accepting, "HTTP/1.0 400 Bad Request\r\n\r\n");
    ASSERT_TRUE(strangers.listening());
    const Clock::time_point plugged = Clock::now();
    auto instrument = plug(kNew, {"--running"});
    ASSERT_TRUE(test::waitUntil(
        [&] {
            sample();
            return trees_->waitFor(addLine(kNew), 5ms);
        },
        60s))
        << trees_->received() << outputOfTest();
    const auto listedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - plugged);
    EXPECT_LT(listedAfter, bound) << "listed " << listedAfter.count() << " ms after it was plugged in, bound "
                                  << bound.count() << " ms";
    ASSERT_TRUE(test::waitUntil(
        [&] {
            sample();
            return strangers.tried();
        },
        60s))
        << outputOfTest();
    // An update request beside them waits for none of them.
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point asked = Clock::now();
        ASSERT_TRUE(test::carryOut(*probe_, "update\n")) << probe_->received();
        EXPECT_LT(Clock::now() - asked, updateBound) << "update " << i;
        sample();
    }
    // The new instrument's probe (its thread and its connection's receiver)
    // and its device object's threads; none for a stranger.
    EXPECT_LE(peak, before + 4) << "threads of the server: " << before << " before the strangers";
    EXPECT_EQ(test::occurrences(outputOfTest(), "Could not access control pipe of the device."), 0u) << "probed";
    instrument->unplug();
    EXPECT_TRUE(trees_->waitFor(test::removeLine(kNew), 10s)) << trees_->received();
}

// A flood of lines from one message site reaches the log as at most five
// lines a window, each window a second after the one before: a bound that
// holds however fast the lines come and however slowly they are made (a
// window that counts no suppressed line says nothing, so the windows are
// counted from the lines' own times).
void expectBounded(const std::string& log, const std::string& line, const std::string& suppressedFrom) {
    std::vector<double> times;
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        if (text.find(line) == std::string::npos) continue;
        // "HH:MM.SS.ffffff [thread] ...": the console's time of the line.
        int hours = 0, minutes = 0;
        double seconds = 0;
        if (std::sscanf(text.c_str(), "%d:%d.%lf", &hours, &minutes, &seconds) == 3)
            times.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
    }
    ASSERT_FALSE(times.empty());
    const double span = times.back() - times.front();
    const std::size_t windows = std::size_t(std::ceil(span)) + 1;
    EXPECT_LE(times.size(), 5 * windows) << times.size() << " lines in " << span << " s";
    // The flood was cut: lines were suppressed, and said so.
    EXPECT_GE(test::occurrences(log, suppressedFrom), 1u);
}

TEST_F(DeviceIsolation, AnInstrumentStreamingToItsFeatureListAddressFillsTheLogAtABoundedRate) {
    constexpr uint32_t kFlooding = 3711;
    const std::string line = "Length in feature header exceeds remaining data in the buffer: ";
    const std::string suppressed = " log lines from FeatureList.cpp:";
    auto flooding = plug(kFlooding, {"--stream-address", "0x08020000", "--stream-bytes", "4096", "--stream-count",
                                     "0"});
    ASSERT_TRUE(waitForOutput(line, 20s)) << outputOfTest();
    // Thousands of messages a second arrive, each a list whose first record
    // claims more than the message holds.
    ASSERT_TRUE(test::waitUntil([&] { return occurrencesInTest(suppressed) >= 3; }, 20s)) << outputOfTest();
    flooding->unplug();
    const std::string log = outputOfTest();
    expectBounded(log, line, suppressed);
    EXPECT_NE(log.find("Suppressed "), std::string::npos);
}

// A flood that ends leaves no later line of its sites to tell what its last
// window suppressed: the count is told all the same, once the window is over.
// Two sites see every message of it, so what each wrote and suppressed adds
// up to the same.
TEST_F(DeviceIsolation, AFloodThatEndsIsToldInFullWithWhatItsLastWindowSuppressed) {
    constexpr uint32_t kFlooding = 3712;
    struct Site {
        std::string line;
        std::string from;
    };
    const Site sites[] = {
        {"Length in feature header exceeds remaining data in the buffer: ", " log lines from FeatureList.cpp:"},
        {"Can't handle data, handlerStatus=8010, Address=08020000", " log lines from DeviceLoop.cpp:"},
    };
    const std::string suppressed = "Suppressed ";
    auto flooding = plug(kFlooding, {"--stream-address", "0x08020000", "--stream-bytes", "4096", "--stream-count",
                                     "3000"});
    // Lines written and suppressed at a site in `log`, and whether its last
    // line there tells a count.
    struct Tally {
        std::size_t total = 0;
        bool toldLast = false;
        bool operator==(const Tally& other) const { return total == other.total && toldLast == other.toldLast; }
    };
    const auto tally = [&](const std::string& log, const Site& site) {
        Tally result;
        result.total = test::occurrences(log, site.line);
        std::size_t lastCount = 0;
        for (std::size_t at = log.find(suppressed); at != std::string::npos; at = log.find(suppressed, at + 1)) {
            const std::size_t end = log.find(site.from, at);
            if (end == std::string::npos || end > log.find('\n', at)) continue;
            result.total += std::stoul(log.substr(at + suppressed.size(), end - at - suppressed.size()));
            lastCount = at;
        }
        result.toldLast = lastCount != 0 && log.rfind(site.line) < lastCount;
        return result;
    };
    // Both sites read off one copy of the log. A count is told as a window
    // ends, also between two bursts of a flood that a busy machine slows: the
    // flood has ended when both sites' last lines tell counts and nothing
    // changed for longer than a window and the pass that tells it.
    constexpr auto kQuiet = 2500ms;
    std::string log;
    Tally last[2];
    auto lastChange = Clock::now();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            log = outputOfTest();
            const Tally now[2] = {tally(log, sites[0]), tally(log, sites[1])};
            if (!(now[0] == last[0]) || !(now[1] == last[1])) {
                last[0] = now[0];
                last[1] = now[1];
                lastChange = Clock::now();
            }
            return now[0].toldLast && now[1].toldLast && Clock::now() - lastChange >= kQuiet;
        },
        30s))
        << log;
    EXPECT_EQ(tally(log, sites[0]).total, tally(log, sites[1]).total) << log;
    EXPECT_GT(tally(log, sites[0]).total, 100u);
}

TEST_F(DeviceIsolation, SilentInstrumentsWarnOfTheirEmptyPassesAtABoundedRate) {
    // Each silent instrument warns about five times a second; three together
    // would warn fifteen times.
    const std::string line = "Warning: Incrementing aliveCounter_i ...";
    const std::string suppressed = " log lines from DeviceLoop.cpp:";
    std::vector<std::unique_ptr<test::Simulator>> silent;
    for (uint32_t serial : {3721u, 3722u, 3723u}) silent.push_back(plug(serial, {"--silent"}));
    ASSERT_TRUE(waitForOutput(line, 15s)) << outputOfTest();
    ASSERT_TRUE(test::waitUntil([&] { return occurrencesInTest(suppressed) >= 2; }, 20s)) << outputOfTest();
    silent.clear();
    expectBounded(outputOfTest(), line, suppressed);
}

// While it lives, the programs this process starts run with `soft` as their
// limit of open descriptors.
class ChildDescriptorLimit {
public:
    explicit ChildDescriptorLimit(rlim_t soft) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ChildDescriptorLimit() {
        if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    ChildDescriptorLimit(const ChildDescriptorLimit&) = delete;
    ChildDescriptorLimit& operator=(const ChildDescriptorLimit&) = delete;
    bool set() const { return set_; }

private:
    rlimit saved_{};
    bool set_ = false;
};

TEST(DescriptorShortage, AnInstrumentThatAnswersLateAmongThreeHundredSilentSocketsIsListedSoonAfterItAnswers) {
    // At a limit of 1,024 descriptors the server keeps fewer knocks waiting
    // than there are silent sockets: the instrument's second knock, which
    // tells that it answers at once now, must not wait for a free one.
    using Clock = std::chrono::steady_clock;
    using detail::ProbeSchedule;
    constexpr int kSilent = 300;
    constexpr uint32_t kLate = 3741;
    std::unique_ptr<test::ServerProcess> server;
    {
        ChildDescriptorLimit limit(1024);
        ASSERT_TRUE(limit.set());
        server = std::make_unique<test::ServerProcess>();
    }
    ASSERT_TRUE(server->running()) << test::serverOutput(*server);
    auto trees = test::greetedClient(server->port());
    ASSERT_EQ(test::ask(*trees, "subs /qv/trees\npwd\n", "\n"), "\n");
    trees->clear();
    // Once it answers, its answer is seen at the next look (a tick), its
    // second knock's at the look after that (kLookAfter, then a tick), and it
    // is set up as soon as an instrument plugged in beside nothing.
    const auto soon = test::listedWithin(
        test::timeToAnnounce(*server, *trees, kLate + 1),
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * ProbeSchedule::kLookEvery + ProbeSchedule::kLookAfter),
        test::kSanitizerBuild ? 4000ms : 1500ms);
    std::vector<std::string> paths;
    for (int i = 0; i < kSilent; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/hung-%03d.sock", i);
        paths.push_back(server->instrumentDirectory() + name);
    }
    const Clock::time_point appeared = Clock::now();
    test::FolderSocket silent(paths, test::FolderSocket::Kind::accepting);
    ASSERT_TRUE(silent.listening());
    ASSERT_TRUE(test::waitUntil([&] { return silent.tried(); }, 60s)) << test::serverOutput(*server);
    // They have been there a while when the instrument comes: every knock
    // that gave way to another is due again by then.
    std::this_thread::sleep_until(appeared + 5s);

    // It takes connections and reads nothing for a few seconds (a slow
    // start), then answers them all.
    const std::string elsewhere = server->workDirectory() + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    test::Simulator instrument(elsewhere, server->workDirectory(), kLate, {"--running"});
    ASSERT_TRUE(instrument.plugged());
    test::SlowBootRelay late(server->instrumentDirectory() + "/lq3-3741.sock", instrument.socketPath());
    ASSERT_TRUE(late.listening());
    ASSERT_TRUE(test::waitUntil([&] { return late.connections() > 0; }, 10s)) << "not knocked at";
    ASSERT_FALSE(trees->waitFor(addLine(kLate), 3s)) << "listed while it was silent";
    const Clock::time_point answering = Clock::now();
    late.answer();
    ASSERT_TRUE(trees->waitFor(addLine(kLate), 45s)) << trees->received() << test::serverOutput(*server);
    const auto took = Clock::now() - answering;
    EXPECT_LT(took, soon) << "listed " << std::chrono::duration<double>(took).count() << " s after it answered, bound "
                          << soon.count() << " ms";
    EXPECT_FALSE(late.failed());
    EXPECT_EQ(server->stop(), 0) << test::serverOutput(*server);
}

}  // namespace
}  // namespace tarnix
