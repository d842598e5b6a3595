// Streaming end to end: demodulators of a simulated instrument stream at a
// set rate to binary clients of the qvServer program; a client that reads
// gets every sample, and a client that does not read loses only its own.
#include "BinaryTestSupport.h"
#include "DeviceE2ESupport.h"
#include "groups/DemodsRate.h"
#include "support/Sanitizers.h"
#include "support/LossReports.h"
#include "support/StreamClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSerial = 3101;

// A binary client that subscribes and then never reads.
std::unique_ptr<test::TestClient> idleSubscriber(uint16_t port, const std::string& path) {
    auto client = test::greetedClient(port);
    EXPECT_TRUE(client->send("proto bin\n"));
    // The hello ends with the server's revision, 17045.
    EXPECT_TRUE(client->waitFor("\x95\x42")) << "no binary hello";
    const test::Bytes subscribe = test::message(wire::MSG_SUBSCRIBE, 1, test::pathBody(path));
    EXPECT_TRUE(client->send(std::string(subscribe.begin(), subscribe.end())));
    return client;
}

// What the server's output says it lost: the instrument's loss and the
// samples its sessions dropped for their clients.
test::ServerLossReports lossReports(const std::string& output) { return test::ServerLossReports::parse(output); }

const char* const kSlowClient = " does not read its streams fast enough";

class StreamEndToEnd : public test::DeviceServerFixture {};

TEST_F(StreamEndToEnd, AReadingClientGetsEverySampleWhileAClientThatDoesNotReadLosesOnlyItsOwn) {
    // Fast enough that the old drain of 2 MiB every 50 ms and the whole
    // bursts dropped under the 30 % rule lost samples; slower under the
    // sanitizers.
    const uint32_t demods = test::kSanitizerBuild ? 2 : 6;
    const double rate = test::kSanitizerBuild ? 115131.6 : 921052.6;
    const uint64_t step = 114 * uint64_t(DemodDividerOfRate(rate));

    auto simulator = plug(kSerial, {"--running"});
    ASSERT_TRUE(trees_->waitFor(test::addLine(kSerial), 30s)) << trees_->received();
    const std::string demodsPath = "/dev" + std::to_string(kSerial) + "/demods/";
    for (uint32_t d = 0; d < demods; ++d)
        test::ask(*probe_, demodsPath + std::to_string(d) + "/rate " + std::to_string(rate) + "\n", "/RATE: ");

    const auto slow = idleSubscriber(server_->port(), demodsPath + "*/sample");
    test::StreamClient reader(step);
    std::string why;
    ASSERT_TRUE(reader.start(server_->port(), demodsPath + "*/sample", why)) << why;
    ASSERT_TRUE(test::waitUntil([&] { return reader.counts().received > 0; }, 20s));
    // The client that does not read falls behind by more than the server keeps.
    EXPECT_TRUE(waitForOutput(kSlowClient, 30s)) << outputOfTest();
    // Judged in instrument time, not wall-clock time, so that a slow host
    // cannot fail it: every demodulator goes on past the time the reader had
    // reached when the other client's messages were dropped.
    const uint64_t atDrop = reader.counts().reachedByAny;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const test::StreamClient::Counts now = reader.counts();
            return now.nodes == demods && now.reachedByAll > atDrop;
        },
        20s))
        << reader.counts().nodes << " demodulators, at " << reader.counts().reachedByAll << ", not after " << atDrop;
    reader.stop();

    const test::StreamClient::Counts counts = reader.counts();
    EXPECT_EQ(counts.unexpected, 0u);
    EXPECT_EQ(counts.broken, 0u) << counts.fault;
    EXPECT_EQ(counts.nodes, demods);
    // Every sample the instrument made from the first time the reader got
    // to the last, one step apart, reached it; unless the machine starved
    // the reader or the server of CPU, and then the server said so: it
    // dropped the reader's whole messages too, or did not read the
    // instrument in time, which lost samples itself.
    if (counts.lost != 0) {
        EXPECT_TRUE(test::waitUntil(
            [&] {
                const std::string output = outputOfTest();
                return lossReports(output).dropped.size() >= 2 ||
                       output.find("the instrument's sample FIFO overflowed") != std::string::npos;
            },
            10s))
            << counts.lost << " of " << counts.made << " samples lost on the way to the reader, and not said\n"
            << outputOfTest();
    }
    EXPECT_GT(counts.received, uint64_t(demods)) << "no more than a sample of each demodulator";

    for (uint32_t d = 0; d < demods; ++d)
        test::ask(*probe_, demodsPath + std::to_string(d) + "/rate 0\n", "/RATE: ");
}

// A text client subscribed to the demod-data-lost flag of instrument `serial`.
std::unique_ptr<test::TestClient> lossFlagSubscriber(uint16_t port, uint32_t serial) {
    auto client = test::greetedClient(port);
    EXPECT_EQ(test::ask(*client, "subs /dev" + std::to_string(serial) + "/status/flags/demodsampleloss\npwd\n", "\n"),
              "\n");
    client->clear();
    return client;
}

std::string lossFlagLine(uint32_t serial, int value) {
    return "/DEV" + std::to_string(serial) + "/STATUS/FLAGS/DEMODSAMPLELOSS: " + std::to_string(value) + "\r\n";
}

std::string overflowLine(uint32_t serial) {
    return "DEV" + std::to_string(serial) +
           ": the instrument's sample FIFO overflowed (the host did not read fast enough); "
           "samples lost since the last report: ";
}

// Subscribes `client` to the instrument's STATUS/TIME and waits until the
// instrument's time has gone on by `seconds` (in the pushes it sends).
bool waitForInstrumentTime(test::TestClient& client, uint32_t serial, double seconds) {
    const std::string beat = "/DEV" + std::to_string(serial) + "/STATUS/TIME: ";
    if (!client.send("subs /dev" + std::to_string(serial) + "/status/time\n") || !client.waitFor(beat)) return false;
    const auto latest = [&] {
        const std::string pushed = client.received();
        const std::size_t at = pushed.rfind(beat);
        return at == std::string::npos ? 0.0 : std::strtod(pushed.c_str() + at + beat.size(), nullptr);
    };
    const double from = latest();
    return test::waitUntil(
        [&] {
            client.waitFor(beat + "\x01", 20ms);  // takes in what arrived meanwhile
            return latest() - from >= seconds * 210e6;
        },
        std::chrono::milliseconds(int64_t(seconds * 1000) + 20000));
}

// The client's gaps are the instrument's loss on its streams plus what its
// own session dropped, to the sample; "" when so, else what differs.
std::string lossAccountedFor(const test::ServerLossReports& reports, const std::string& client,
                             const test::StreamClient::Counts& counts) {
    std::string differs;
    for (const auto& node : counts.lostByNode) {
        const uint64_t told = reports.instrumentLoss(node.first) + reports.droppedFor(client, node.first);
        if (node.second != told)
            differs += node.first + ": " + std::to_string(node.second) + " samples missing, " + std::to_string(told) +
                       " told; ";
    }
    return differs;
}

TEST_F(StreamEndToEnd, SamplesTheInstrumentLostWhileTheHostStoodStillAreLoggedAndFlagged) {
    constexpr uint32_t serial = kSerial + 1;
    // The instrument keeps 524288 samples of a demodulator: at this rate, for
    // 0.57 s. The server stands still for longer.
    const double rate = 921052.6;
    const uint64_t step = 114 * uint64_t(DemodDividerOfRate(rate));
    auto simulator = plug(serial, {"--running"});
    ASSERT_TRUE(trees_->waitFor(test::addLine(serial), 30s)) << trees_->received();
    const auto flag = lossFlagSubscriber(server_->port(), serial);
    const std::string demodPath = "/dev" + std::to_string(serial) + "/demods/1/";
    // The reader is there before the first sample, so that every loss lies
    // between two samples it got.
    test::StreamClient reader(step);
    std::string why;
    ASSERT_TRUE(reader.start(server_->port(), demodPath + "sample", why)) << why;
    test::ask(*probe_, demodPath + "rate " + std::to_string(rate) + "\n", "/RATE: ");
    ASSERT_TRUE(test::waitUntil([&] { return reader.counts().received > 0; }, 20s));

    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(1500ms);  // the host not reading: the cause, not a wait
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    const auto start = std::chrono::steady_clock::now();
    // The subscriber hears of the loss, and the log counts it.
    EXPECT_TRUE(flag->waitFor(lossFlagLine(serial, 1), 20s)) << flag->received();
    const std::string line = overflowLine(serial);
    EXPECT_TRUE(waitForOutput(line, 20s)) << outputOfTest();
    EXPECT_TRUE(waitForOutput(" of DEMODS/1.", 10s)) << outputOfTest();
    // Once no loss follows (a slow host, under the sanitizers, goes on
    // losing at this rate), the flag is pushed clear again.
    test::ask(*probe_, demodPath + "rate 0\n", "/RATE: ");
    EXPECT_TRUE(test::waitUntil(
        [&] {
            flag->waitFor(lossFlagLine(serial, 0) + "\x01", 20ms);  // takes in what arrived meanwhile
            const std::string pushed = flag->received();
            const std::size_t on = pushed.find(lossFlagLine(serial, 1));
            return on != std::string::npos && pushed.find(lossFlagLine(serial, 0), on) != std::string::npos;
        },
        10s))
        << flag->received();
    // The instrument's bit came in several status blocks, also for samples
    // of the gap already counted: a report window later the server has told
    // every one of them, each lost sample once.
    ASSERT_TRUE(waitForInstrumentTime(*flag, serial, 1.5));
    const test::StreamClient::Counts counts = reader.counts();
    reader.stop();
    EXPECT_EQ(counts.broken, 0u) << counts.fault;
    EXPECT_GT(counts.lost, 0u);
    const test::ServerLossReports reports = lossReports(outputOfTest());
    EXPECT_FALSE(reports.uncounted) << outputOfTest();
    EXPECT_EQ(lossAccountedFor(reports, reader.localAddress(), counts), "") << outputOfTest();
    // At most one line a second; the first one after the pause comes at once.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(double(test::occurrences(outputOfTest(), line)), seconds + 1) << outputOfTest();
}

TEST_F(StreamEndToEnd, ADemodulatorSwitchedOffAndOnAgainLosesNothing) {
    constexpr uint32_t serial = kSerial + 2;
    const double rate = 230263.2;
    const uint64_t step = 114 * uint64_t(DemodDividerOfRate(rate));
    auto simulator = plug(serial, {"--running"});
    ASSERT_TRUE(trees_->waitFor(test::addLine(serial), 30s)) << trees_->received();
    const auto flag = lossFlagSubscriber(server_->port(), serial);
    const std::string demodPath = "/dev" + std::to_string(serial) + "/demods/0/";
    test::ask(*probe_, demodPath + "rate " + std::to_string(rate) + "\n", "/RATE: ");
    test::StreamClient reader(step);
    std::string why;
    ASSERT_TRUE(reader.start(server_->port(), demodPath + "sample", why)) << why;
    ASSERT_TRUE(test::waitUntil([&] { return reader.counts().received > 0; }, 20s));

    // Off from no sooner than the first set is sent until no later than the
    // second is answered: the time the reader's gap may span, however long
    // the sets themselves took on a busy machine.
    const auto off = std::chrono::steady_clock::now();
    test::ask(*probe_, demodPath + "rate 0\n", "/RATE: ");
    std::this_thread::sleep_for(3s);  // the demodulator off: the cause, not a wait
    test::ask(*probe_, demodPath + "rate " + std::to_string(rate) + "\n", "/RATE: ");
    const double offSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - off).count();
    // On again: the reader gets a second of samples after the pause.
    const uint64_t before = reader.counts().received;
    ASSERT_TRUE(test::waitUntil([&] { return reader.counts().received > before + uint64_t(rate); }, 20s));
    // A few status blocks later the server has judged every gap.
    const std::string beat = "/STATUS/TIME: ";
    ASSERT_TRUE(flag->send("subs /dev" + std::to_string(serial) + "/status/time\n"));
    ASSERT_TRUE(flag->waitFor(beat)) << flag->received();
    const std::size_t beats = test::occurrences(flag->received(), beat);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            flag->waitFor(beat + "\x01", 20ms);  // takes in what arrived meanwhile
            return test::occurrences(flag->received(), beat) >= beats + 3;
        },
        5s));
    reader.stop();
    test::ask(*probe_, demodPath + "rate 0\n", "/RATE: ");

    const test::StreamClient::Counts counts = reader.counts();
    EXPECT_EQ(counts.broken, 0u) << counts.fault;
    // The one gap the reader sees is the time the demodulator was off.
    EXPECT_GT(counts.lost, uint64_t(2.5 * rate));
    EXPECT_LT(counts.lost, uint64_t((offSeconds + 0.25) * rate)) << "off for " << offSeconds << " s";
    EXPECT_EQ(outputOfTest().find(overflowLine(serial)), std::string::npos) << outputOfTest();
    EXPECT_EQ(flag->received().find(lossFlagLine(serial, 1)), std::string::npos) << flag->received();
}

TEST_F(StreamEndToEnd, ADemodulatorSwitchedOffAndOnWhileAnotherLosesSamplesLosesNothing) {
    constexpr uint32_t serial = kSerial + 4;
    // Demodulator 0 streams at the highest rate and loses samples while the
    // server stands still; demodulator 5, slow, is switched off and on.
    const double fast = 921052.6, slow = 7.0;
    const uint64_t step = 114 * uint64_t(DemodDividerOfRate(slow));
    auto simulator = plug(serial, {"--running"});
    ASSERT_TRUE(trees_->waitFor(test::addLine(serial), 30s)) << trees_->received();
    const std::string demods = "/dev" + std::to_string(serial) + "/demods/";
    test::StreamClient reader(step);
    std::string why;
    ASSERT_TRUE(reader.start(server_->port(), demods + "5/sample", why)) << why;
    test::ask(*probe_, demods + "5/rate " + std::to_string(slow) + "\n", "/RATE: ");
    test::ask(*probe_, demods + "0/rate " + std::to_string(fast) + "\n", "/RATE: ");
    // What the reader saw and the server said, should a wait below fail.
    const auto story = [&] {
        const test::StreamClient::Counts counts = reader.counts();
        return "reader: " + std::to_string(counts.received) + " received, " + std::to_string(counts.lost) +
               " lost, " + std::to_string(counts.broken) + " broken " + counts.fault + "\nserver:\n" + outputOfTest();
    };
    ASSERT_TRUE(test::waitUntil([&] { return reader.counts().received > 4; }, 20s)) << story();

    test::ask(*probe_, demods + "5/rate 0\n", "/RATE: ");
    std::this_thread::sleep_for(400ms);  // off for a few of its steps: the cause, not a wait
    // Demodulator 5 comes on again as the server stands still, twice, with a
    // moment between: its first samples (a step of its slow clock after the
    // rate reached the instrument, before or in that moment), older than
    // what the instrument still holds of demodulator 0, reach the server
    // right behind status blocks that tell of demodulator 0's loss.
    probe_->clear();
    ASSERT_TRUE(probe_->send(demods + "5/rate " + std::to_string(slow) + "\n"));
    ASSERT_TRUE(probe_->waitFor("/RATE: "));
    for (const auto stall : {1500ms, 1500ms}) {
        ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(stall);  // the host not reading: the cause, not a wait
        ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
        std::this_thread::sleep_for(20ms);  // the moment between: the cause, not a wait
    }
    const uint64_t before = reader.counts().received;
    ASSERT_TRUE(test::waitUntil([&] { return reader.counts().received > before + 4; }, 20s)) << story();
    EXPECT_TRUE(waitForOutput(" of DEMODS/0", 20s)) << story();
    // A report window later the server has told all it counted.
    const auto status = test::greetedClient(server_->port());
    ASSERT_TRUE(waitForInstrumentTime(*status, serial, 1.5)) << status->received() << story();
    reader.stop();
    for (uint32_t d : {0u, 5u}) test::ask(*probe_, demods + std::to_string(d) + "/rate 0\n", "/RATE: ");

    const test::StreamClient::Counts counts = reader.counts();
    EXPECT_EQ(counts.broken, 0u) << counts.fault;
    EXPECT_GT(counts.lost, 0u) << "the time switched off";
    const test::ServerLossReports reports = lossReports(outputOfTest());
    EXPECT_GT(reports.instrumentLoss("/DEV" + std::to_string(serial) + "/DEMODS/0/SAMPLE"), 0u) << outputOfTest();
    EXPECT_EQ(reports.instrumentLoss("/DEV" + std::to_string(serial) + "/DEMODS/5/SAMPLE"), 0u) << outputOfTest();
}

TEST_F(StreamEndToEnd, EverySampleASessionDropsIsToldWithItsClientAndStreamAlsoAtItsEnd) {
    constexpr uint32_t serial = kSerial + 5;
    const double rate = test::kSanitizerBuild ? 115131.6 : 921052.6;
    const uint64_t step = 114 * uint64_t(DemodDividerOfRate(rate));
    auto simulator = plug(serial, {"--running"});
    ASSERT_TRUE(trees_->waitFor(test::addLine(serial), 30s)) << trees_->received();
    const std::string demods = "/dev" + std::to_string(serial) + "/demods/";
    // Subscribed before the first sample, so that every loss lies between
    // two samples the client got (with one stream: the first message of a
    // second one might wait behind the first's until it is dropped).
    test::StreamClient slow(step);
    std::string why;
    ASSERT_TRUE(slow.start(server_->port(), demods + "0/sample", why)) << why;
    test::ask(*probe_, demods + "0/rate " + std::to_string(rate) + "\n", "/RATE: ");
    ASSERT_TRUE(test::waitUntil([&] { return slow.counts().nodes == 1; }, 20s));
    // The client stops reading until the server drops some of its stream,
    // then reads again; its stream stops, it takes what is left and leaves
    // before the next report is due (at most one a second): the rest is told
    // as the session ends.
    const std::string client = slow.localAddress();
    slow.pauseReading(true);
    EXPECT_TRUE(waitForOutput("Client " + client + kSlowClient, 20s)) << outputOfTest();
    slow.pauseReading(false);
    test::ask(*probe_, demods + "0/rate 0\n", "/RATE: ");
    // Everything left reaches it: nothing more comes for a while. A drop
    // whose next sample had not come yet would be told by the server and
    // missed by the client: the while is far longer than a busy machine
    // holds a session's sending up.
    uint64_t received = 0;
    auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const uint64_t now = slow.counts().received;
            if (now != received) changed = std::chrono::steady_clock::now();
            received = now;
            return std::chrono::steady_clock::now() - changed > 1500ms;
        },
        30s));
    slow.disconnect();
    const test::StreamClient::Counts counts = slow.counts();
    EXPECT_EQ(counts.broken, 0u) << counts.fault;
    EXPECT_GT(counts.lost, 0u);
    std::string differs;
    EXPECT_TRUE(test::waitUntil(
        [&] { return (differs = lossAccountedFor(lossReports(outputOfTest()), client, counts)).empty(); }, 10s))
        << differs << "\n"
        << outputOfTest();
}

TEST_F(StreamEndToEnd, ASessionThatLeavesAProtocolIsNotToldSlowForItsStreams) {
    constexpr uint32_t serial = kSerial + 3;
    // As text, the two streams go round the text feed in about a fifth of a
    // second; slower under the sanitizers.
    const double rate = test::kSanitizerBuild ? 115131.6 : 921052.6;
    const uint64_t step = 114 * uint64_t(DemodDividerOfRate(rate));
    auto simulator = plug(serial, {"--running"});
    ASSERT_TRUE(trees_->waitFor(test::addLine(serial), 30s)) << trees_->received();
    const std::string demodsPath = "/dev" + std::to_string(serial) + "/demods/";
    for (uint32_t d = 0; d < 2; ++d)
        test::ask(*probe_, demodsPath + std::to_string(d) + "/rate " + std::to_string(rate) + "\n", "/RATE: ");
    // A text reader keeps the text feed going.
    test::StreamClient reader(step, test::StreamClient::Protocol::text);
    std::string why;
    ASSERT_TRUE(reader.start(server_->port(), demodsPath + "*/sample", why)) << why;
    // Tells when the leaving session has carried out what it sent last.
    auto watcher = test::greetedClient(server_->port());
    ASSERT_EQ(test::ask(*watcher, "subs /qv/debug/level\n/qv/debug/level ?\n", "\r\n"), "/QV/DEBUG/LEVEL: 3\r\n");
    watcher->clear();

    auto leaving = test::greetedClient(server_->port());
    ASSERT_TRUE(leaving->send("subs " + demodsPath + "*/sample\n"));
    ASSERT_TRUE(leaving->waitFor("/SAMPLE", 20s));
    // The client stops reading and the instrument stops at once: what the
    // streams still hold (their buffers, far less than the feed) fills the
    // connection, so that the server is in the middle of a line to it, but
    // cannot take the feed round past the client, however slowly the server
    // is scheduled. The client then leaves the streams and the text protocol
    // and never reads again.
    ASSERT_TRUE(simulator->pause());
    const std::size_t switched = outputOfTest().size();
    const test::Bytes level =
        test::message(wire::MSG_SET_INTEGER, 1, test::withU64(test::pathBody("/qv/debug/level"), 2));
    ASSERT_TRUE(leaving->send("unsubs " + demodsPath + "*/sample\nproto bin\n" + std::string(level.begin(), level.end())));
    // Its set, carried out behind the switch, reaches the watcher.
    EXPECT_TRUE(watcher->waitFor("/QV/DEBUG/LEVEL: 2\r\n", 20s)) << watcher->received();
    ASSERT_TRUE(simulator->resume());
    // Two seconds of the instrument's time pass.
    const uint64_t from = reader.counts().reachedByAll;
    EXPECT_TRUE(test::waitUntil([&] { return reader.counts().reachedByAll > from + 2 * 210000000ull; }, 30s));
    const test::StreamClient::Counts counts = reader.counts();
    reader.stop();
    test::ask(*probe_, "/qv/debug/level 3\n", "/QV/DEBUG/LEVEL: 3\r\n");
    for (uint32_t d = 0; d < 2; ++d)
        test::ask(*probe_, demodsPath + std::to_string(d) + "/rate 0\n", "/RATE: ");
    EXPECT_EQ(counts.broken, 0u) << counts.fault;
    const std::string address = test::localAddressOf(leaving->fd());
    ASSERT_FALSE(address.empty());
    const std::string after = outputOfTest().substr(switched);
    EXPECT_EQ(after.find("Client " + address + kSlowClient), std::string::npos) << after;
}

}  // namespace
}  // namespace tarnix
