// A set is answered only once its instrument has taken the write, with the
// qvServer program and two simulated instruments: while one simulator is
// stopped, beside another that streams STATUS blocks at 1,000 a second (so
// that the dispatcher passes again and again), no set to the stopped one is
// answered, changed or unchanged value, text or binary; once it continues,
// each is answered with its value; and a set to one that stays stopped until
// the server drops it gets an error in place of its value. Meanwhile another
// session's get is answered at once, with the value the instrument holds.
#include "BinaryTestSupport.h"
#include "DeviceE2ESupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::message;
using test::pathBody;

constexpr uint32_t kStopped = 1234;
constexpr uint32_t kStreaming = 1235;
// How long the instrument stays stopped while the sets wait: the STATUS
// blocks of the streaming one that reach their subscriber meanwhile (about
// one a millisecond), at most this long. The server drops an instrument that
// does not answer the cancel of a read within 0.5 s of the read's 0.2 s
// time-out; a stop that a busy machine made longer than that is tried again
// with a new simulator.
constexpr std::size_t kBlocksDuringStop = 250;
constexpr auto kLongestStop = 300ms;
constexpr int kAttempts = 3;

std::vector<std::string> answersOf(const std::string& received, std::vector<uint16_t>* ids = nullptr) {
    std::vector<std::string> answers;
    for (const test::Message& m : test::splitMessages(received)) {
        answers.push_back(test::describeAnswer(m));
        if (ids) ids->push_back(m.header.sequenceId);
    }
    return answers;
}

// The sets, each asked twice in a row: a changed value, then the same value
// again (unchanged), of a double and of an integer node.
const char* const kTextSets = "/dev1234/oscs/0/freq 1777\n/dev1234/oscs/0/freq 1777\n"
                              "/dev1234/cpus/0/userregs/3 5\n/dev1234/cpus/0/userregs/3 5\n";
const char* const kTextAnswers = "/DEV1234/OSCS/0/FREQ: 1777.00000\r\n/DEV1234/OSCS/0/FREQ: 1777.00000\r\n"
                                 "/DEV1234/CPUS/0/USERREGS/3: 5\r\n/DEV1234/CPUS/0/USERREGS/3: 5\r\n";

std::string binarySets() {
    struct Set {
        uint16_t type;
        Bytes body;
    };
    const Set sets[] = {{wire::MSG_SET_DOUBLE, test::withDouble(pathBody("/dev1234/oscs/1/freq"), 1888.5)},
                        {wire::MSG_SET_INTEGER, test::withU64(pathBody("/dev1234/cpus/0/userregs/4"), 6)}};
    std::string bytes;
    uint16_t id = 0;
    for (const Set& set : sets) {
        for (int twice = 0; twice < 2; ++twice) {
            const Bytes request = message(set.type, ++id, set.body);
            bytes.append(request.begin(), request.end());
        }
    }
    return bytes;
}

class SetAnswerEndToEnd : public test::DeviceServerFixture {
protected:
    void SetUp() override {
        DeviceServerFixture::SetUp();
        if (HasFatalFailure()) return;
        streaming_ = plug(kStreaming, {"--running", "--heartbeat-hz", "1000"});
        ASSERT_TRUE(trees_->waitFor(test::addLine(kStreaming), 15s)) << trees_->received();
        status_ = test::greetedClient(server_->port());
        ASSERT_TRUE(status_->send("subs /dev1235/status/time\n"));
        ASSERT_TRUE(waitForBlocks(50, 20s)) << "no STATUS blocks of the streaming instrument came";
        text_ = test::greetedClient(server_->port());
        binary_ = test::binaryClient(server_->port());
        plugStopped();
    }
    void TearDown() override {
        if (stopped_) {
            stopped_->unplug();
            if (!removed_) {
                EXPECT_TRUE(trees_->waitFor(test::removeLine(kStopped), 10s)) << trees_->received();
            }
        }
        if (streaming_) {
            streaming_->unplug();
            EXPECT_TRUE(trees_->waitFor(test::removeLine(kStreaming), 10s)) << trees_->received();
        }
    }

    // The instrument to stop, with values other than the ones set below at
    // the nodes they set: each set's first is a change.
    void plugStopped() {
        removed_ = false;
        trees_->clear();
        stopped_ = plug(kStopped, {"--running"});
        ASSERT_TRUE(trees_->waitFor(test::addLine(kStopped), 15s)) << trees_->received();
        EXPECT_EQ(test::ask(*text_, "/dev1234/oscs/0/freq 1000\n/dev1234/cpus/0/userregs/3 0\n", "USERREGS/3: 0\r\n"),
                  "/DEV1234/OSCS/0/FREQ: 1000.00000\r\n/DEV1234/CPUS/0/USERREGS/3: 0\r\n");
        EXPECT_EQ(test::ask(*text_, "/dev1234/oscs/1/freq 1000\n/dev1234/cpus/0/userregs/4 0\n", "USERREGS/4: 0\r\n"),
                  "/DEV1234/OSCS/1/FREQ: 1000.00000\r\n/DEV1234/CPUS/0/USERREGS/4: 0\r\n");
        text_->clear();
        binary_->clear();
    }

    // Reads what comes to every client for a moment (a wait shorter than
    // 2 ms may end before it reads).
    void pumpClients() {
        for (const auto& client : {status_.get(), text_.get(), binary_.get()})
            if (client) client->waitFor("\x01 never", 2ms);
    }
    std::size_t blocks() const { return test::occurrences(status_->received(), "\r\n"); }
    // Waits until `count` more STATUS blocks have reached their subscriber,
    // at most `limit`.
    bool waitForBlocks(std::size_t count, std::chrono::milliseconds limit) {
        const std::size_t target = blocks() + count;
        return test::waitUntil([&] {
            pumpClients();
            return blocks() >= target;
        }, limit);
    }
    bool sendSets() { return text_->send(kTextSets) && binary_->send(binarySets()); }
    // Waits for the answers of every set: the text lines and the binary
    // messages (a count and a value or an error each).
    bool waitForAnswers(std::vector<std::string>& binary) {
        return test::waitUntil([&] {
            pumpClients();
            binary = answersOf(binary_->received());
            return test::occurrences(text_->received(), "\n") >= 4 && binary.size() >= 8;
        }, 20s);
    }
    void expectNothingAnsweredYet() {
        EXPECT_EQ(text_->received(), "") << "answered while the instrument was stopped";
        // At most the counts of the binary sets, which say how many values
        // will come (a count after the first waits for the value before it).
        const std::vector<std::string> early = answersOf(binary_->received());
        EXPECT_LE(early.size(), 4u);
        for (const std::string& answer : early)
            EXPECT_EQ(answer, "count 1") << "answered while the instrument was stopped";
    }

    std::unique_ptr<test::Simulator> stopped_, streaming_;
    std::unique_ptr<test::TestClient> status_, text_, binary_;
    bool removed_ = false;
};

TEST_F(SetAnswerEndToEnd, NoSetIsAnsweredWhileItsInstrumentIsStoppedAndEachWithItsValueOnceItGoesOn) {
    const std::string failed = "ERROR: Command failed\n";
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_TRUE(stopped_->pause());
        ASSERT_TRUE(sendSets());
        // The other instrument's blocks keep the dispatcher busy meanwhile.
        waitForBlocks(kBlocksDuringStop, kLongestStop);
        expectNothingAnsweredYet();
        ASSERT_TRUE(stopped_->resume());
        std::vector<std::string> binary;
        ASSERT_TRUE(waitForAnswers(binary)) << text_->received() << binary.size() << " binary answers";
        if (text_->received() != failed + failed + failed + failed) {
            EXPECT_EQ(text_->received(), kTextAnswers);
            EXPECT_EQ(binary, (std::vector<std::string>{"count 1", "value 1888.5", "count 1", "value 1888.5",
                                                        "count 1", "value 6.0", "count 1", "value 6.0"}));
            std::vector<uint16_t> ids;
            answersOf(binary_->received(), &ids);
            EXPECT_EQ(ids, (std::vector<uint16_t>{1, 1, 2, 2, 3, 3, 4, 4}));
            return;
        }
        // The stop outlasted the server's patience: the instrument was
        // dropped before it took the writes, and every set failed.
        EXPECT_EQ(binary, (std::vector<std::string>{"count 1", "error", "count 1", "error", "count 1", "error",
                                                    "count 1", "error"}));
        ASSERT_TRUE(trees_->waitFor(test::removeLine(kStopped), 10s)) << trees_->received();
        stopped_->unplug();
        stopped_.reset();
        plugStopped();
    }
    FAIL() << "the instrument was dropped in every attempt: the machine never ended a stop in time";
}

// While a set waits for its stopped instrument, a get of another session that
// has nothing else asked is answered at once: of another node, and of the
// node being set with the value the instrument holds, the one before the set.
// At once means without the instrument's thread: a few gets one after the
// other are all answered while the instrument is still stopped, before the
// set's answer and before the server gives the instrument up. A get that
// waited for the set would come only once the instrument went on, or with the
// drop; one that went to the instrument's thread would wait for its next pass,
// once its read of the stopped instrument timed out (0.2 s), and a few of them
// would outlast the server's patience with it (0.7 s). Once the instrument
// goes on and the set is answered, a get sees the new value.
TEST_F(SetAnswerEndToEnd, AnotherSessionsGetIsAnsweredAtOnceWithTheValueTheInstrumentHoldsWhileASetWaits) {
    constexpr int kStops = 10;
    constexpr int kGetsDuringStop = 5;
    // Blocks of the streaming instrument (about 1 ms each) between the set and
    // the get, so that the set is waiting for its write when the get comes; a
    // busy server passes them slower, which only leaves the set longer.
    constexpr std::size_t kBlocksBeforeTheGet = 50;
    constexpr auto kLongestPace = 200ms;
    const std::unique_ptr<test::TestClient> reader = test::greetedClient(server_->port());
    const std::string failed = "ERROR: Command failed\n";
    // Reads what came to every client; true once the stopped instrument's
    // set was answered or the instrument removed.
    const auto stopEnded = [&] {
        pumpClients();
        return !text_->received().empty() || trees_->waitFor(test::removeLine(kStopped), 2ms);
    };
    // Both answers of a get, within `limit`; a failure says what came.
    const auto answered = [&](std::chrono::milliseconds limit) {
        return test::waitUntil([&] {
            reader->waitFor("\x01 never", 2ms);
            return test::occurrences(reader->received(), "\n") >= 2;
        }, limit);
    };
    const auto get = [&](std::chrono::milliseconds& took) {
        reader->clear();
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(reader->send("/dev1234/oscs/0/freq ?\n/dev1234/oscs/1/freq ?\n"));
        EXPECT_TRUE(answered(20s)) << "got only \"" << reader->received() << "\"";
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        return reader->received();
    };
    std::string held = "1000.00000";
    std::vector<long> gets;
    int drops = 0;
    for (int stop = 0; stop < kStops;) {
        SCOPED_TRACE("stop " + std::to_string(stop + 1));
        const std::string value = held == "1000.00000" ? "1777" : "1000";
        ASSERT_TRUE(stopped_->pause());
        text_->clear();
        ASSERT_TRUE(text_->send("/dev1234/oscs/0/freq " + value + "\n"));
        waitForBlocks(kBlocksBeforeTheGet, kLongestPace);
        std::chrono::milliseconds took{};
        std::vector<std::string> during;
        // Whether the set had been answered, or the instrument given up, by
        // the time a get's answer was read.
        bool endedFirst = false;
        for (int i = 0; i < kGetsDuringStop && !endedFirst; ++i) {
            during.push_back(get(took));
            endedFirst = stopEnded();
            if (!endedFirst) gets.push_back(long(took.count()));
        }
        if (text_->received() != failed) {
            EXPECT_EQ(text_->received(), "") << "the set was answered while the instrument was stopped";
        }
        ASSERT_TRUE(stopped_->resume());
        ASSERT_TRUE(text_->waitFor("\n", 20s)) << "the set was not answered";
        if (text_->received() == failed) {
            // The server gave the instrument up during the stop: a machine
            // that held this test up past the server's patience, or a get that
            // waited for the set. This stop is made again with a new one;
            // a get that waits for the set is given up with every time.
            ASSERT_LT(++drops, 3) << "the instrument was dropped again and again"
                                  << (endedFirst ? ", the last time before its gets were answered" : "");
            ASSERT_TRUE(trees_->waitFor(test::removeLine(kStopped), 10s)) << trees_->received();
            stopped_->unplug();
            stopped_.reset();
            plugStopped();
            held = "1000.00000";
            continue;
        }
        for (const std::string& answer : during)
            EXPECT_EQ(answer, "/DEV1234/OSCS/0/FREQ: " + held + "\r\n/DEV1234/OSCS/1/FREQ: 1000.00000\r\n")
                << "a get during the stop";
        held = value + ".00000";
        EXPECT_EQ(text_->received(), "/DEV1234/OSCS/0/FREQ: " + held + "\r\n");
        EXPECT_EQ(get(took), "/DEV1234/OSCS/0/FREQ: " + held + "\r\n/DEV1234/OSCS/1/FREQ: 1000.00000\r\n");
        ++stop;
    }
    std::sort(gets.begin(), gets.end());
    std::printf("gets during the stops: fastest %ld ms, median %ld ms, slowest %ld ms\n", gets.front(),
                gets[gets.size() / 2], gets.back());
}

// A session that subscribes to the node is answered at once too, with the
// value before the set, however long the instrument stays stopped: the
// instrument is never let go on here, so a get that waited for it would be
// answered with an error once the server dropped it.
TEST_F(SetAnswerEndToEnd, ASubscribersGetIsAnsweredWithTheValueBeforeWhileTheInstrumentStaysStoppedUntilDropped) {
    const std::unique_ptr<test::TestClient> subscriber = test::greetedClient(server_->port());
    EXPECT_EQ(test::ask(*subscriber, "subs /dev1234/oscs/0/freq\n/dev1234/oscs/0/freq ?\n", "\r\n"),
              "/DEV1234/OSCS/0/FREQ: 1000.00000\r\n");
    subscriber->clear();
    ASSERT_TRUE(stopped_->pause());
    ASSERT_TRUE(text_->send("/dev1234/oscs/0/freq 1777\n"));
    // Blocks of the streaming instrument meanwhile (about 1 ms each): the
    // set waits for its write, and the get comes some 20 ms into the stop,
    // far from the server's patience (0.7 s).
    waitForBlocks(20, 100ms);
    ASSERT_TRUE(subscriber->send("/dev1234/oscs/0/freq ?\n"));
    EXPECT_TRUE(subscriber->waitFor("\n", 20s));
    EXPECT_EQ(subscriber->received(), "/DEV1234/OSCS/0/FREQ: 1000.00000\r\n");
    removed_ = test::waitUntil([&] {
        pumpClients();
        return trees_->waitFor(test::removeLine(kStopped), 5ms);
    }, 20s);
    ASSERT_TRUE(removed_) << trees_->received();
    EXPECT_TRUE(text_->waitFor("\n", 10s));
    EXPECT_EQ(text_->received(), "ERROR: Command failed\n");
}

TEST_F(SetAnswerEndToEnd, ASetToAnInstrumentThatStaysStoppedUntilItIsDroppedIsAnsweredWithAnError) {
    ASSERT_TRUE(stopped_->pause());
    ASSERT_TRUE(sendSets());
    // The write is not taken within its time-out and the server drops the
    // instrument: every set is answered, with the error of a set to an
    // instrument that has gone.
    removed_ = test::waitUntil([&] {
        pumpClients();
        return trees_->waitFor(test::removeLine(kStopped), 5ms);
    }, 20s);
    ASSERT_TRUE(removed_) << trees_->received();
    std::vector<std::string> binary;
    ASSERT_TRUE(waitForAnswers(binary)) << text_->received() << binary.size() << " binary answers";
    const std::string failed = "ERROR: Command failed\n";
    EXPECT_EQ(text_->received(), failed + failed + failed + failed);
    EXPECT_EQ(binary, (std::vector<std::string>{"count 1", "error", "count 1", "error", "count 1", "error",
                                                "count 1", "error"}));
}

}  // namespace
}  // namespace tarnix
