// What a set changes beside its own node, end to end with the qvServer
// program and a simulated instrument that is stopped while the set waits:
// until the instrument has taken the write, every other client reads the
// value the instrument holds (the one before), at once, over the text and the
// binary protocol, and the node's subscribers get no push; once it has taken
// it, they get the change once and reads see it. A write that fails (the
// instrument stopped until the server drops it) reaches nobody: no read and
// no push carries its value, neither another session's nor the setter's own
// reads queued behind it.
//
// At once means without waiting for the instrument: each read is answered
// while it is still stopped and before the server gives it up (after 0.7 s
// without an answer). A read that waited for the set would come only with
// the drop, as a failure. A machine that holds the test up past the server's
// patience sees the instrument dropped as well: such a stop is made again
// with a new instrument, and a read that waits for the set is given up with
// every time.
#include "BinaryTestSupport.h"
#include "DeviceE2ESupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSerial = 1234;
// Reads during one stop in each protocol: each waits for the answer of the
// one before.
constexpr int kReadsDuringStop = 4;
// Stops a test may see end in a drop before it fails.
constexpr int kDropsAllowed = 2;

// A set whose handler changes another node with it: the lines that set the
// scene, the set, and the other node with its text value before and after.
struct SideChange {
    const char* name;
    std::vector<std::string> scene;
    std::string set;
    std::string node;
    std::string before;
    std::string after;
};

const std::vector<SideChange>& sideChanges() {
    static const std::vector<SideChange> changes = {
        // A demodulator whose sinc filter is on moves the oscillator it
        // selects to a frequency the filter follows.
        {"OscillatorSelectionMovesTheFrequencyItsSincFilterFollows",
         {"/dev1234/demods/0/sinc 1", "/dev1234/demods/0/oscselect 0", "/dev1234/oscs/1/freq 100000"},
         "/dev1234/demods/0/oscselect 1",
         "/DEV1234/OSCS/1/FREQ",
         "100000.00000",
         "92105.26316"},
        {"SincFilterSwitchedOnMovesTheFrequencyOfItsOscillator",
         {"/dev1234/demods/1/sinc 0", "/dev1234/demods/1/oscselect 0", "/dev1234/oscs/0/freq 100000"},
         "/dev1234/demods/1/sinc 1",
         "/DEV1234/OSCS/0/FREQ",
         "100000.00000",
         "92105.26316"},
        // An aux output set to its manual level starts it at 0 V.
        {"AManualAuxOutputStartsAtZeroVolts",
         {"/dev1234/auxouts/0/outputselect 0", "/dev1234/auxouts/0/offset 2.5"},
         "/dev1234/auxouts/0/outputselect -1",
         "/DEV1234/AUXOUTS/0/OFFSET",
         "2.500",
         "0.000"},
        // A modulation mode without sidebands clears the sideband.
        {"AModulationModeClearsTheSideband",
         {"/dev1234/mods/0/mode 2", "/dev1234/mods/0/sideband 1"},
         "/dev1234/mods/0/mode 0",
         "/DEV1234/MODS/0/SIDEBAND",
         "1",
         "0"},
    };
    return changes;
}

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string textLine(const std::string& node, const std::string& value) { return node + ": " + value + "\r\n"; }

// Whether a binary get's answer is the value a text line shows, or what
// else came.
::testing::AssertionResult binaryValueIs(const std::string& received, const std::string& text) {
    const double wanted = std::stod(text);
    for (const test::Message& m : test::splitMessages(received)) {
        if (m.header.type == wire::MSG_GET_VALUE_REPLY) continue;
        wire::ValueEventView event;
        if (m.header.type != wire::MSG_VALUE_EVENT || !m.event(event) || event.count != 1 || event.dataLength != 8)
            return ::testing::AssertionFailure() << "message type " << m.header.type << " in " << test::hex(received);
        const double value = event.dataType == wire::EVENT_DOUBLE ? le::getDouble(event.data)
                                                                  : double(int64_t(le::get64(event.data)));
        // The text line shows it rounded to its last digit.
        const std::size_t point = text.find('.');
        const int decimals = point == std::string::npos ? 0 : int(text.size() - point - 1);
        if (std::fabs(value - wanted) > 0.5 * std::pow(10.0, -decimals))
            return ::testing::AssertionFailure() << "value " << value << " instead of " << text;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no value in " << test::hex(received);
}

class WriteChangesEndToEnd : public test::DeviceServerFixture {
protected:
    void SetUp() override {
        DeviceServerFixture::SetUp();
        if (HasFatalFailure()) return;
        plugInstrument();
        setter_ = test::greetedClient(server_->port());
        reader_ = test::greetedClient(server_->port());
        subscriber_ = test::greetedClient(server_->port());
        binary_ = test::binaryClient(server_->port());
    }
    void TearDown() override {
        if (!instrument_) return;
        instrument_->unplug();
        EXPECT_TRUE(trees_->waitFor(test::removeLine(kSerial), 10s)) << trees_->received();
    }

    void plugInstrument() {
        trees_->clear();
        instrument_ = plug(kSerial, {"--running"});
        ASSERT_TRUE(trees_->waitFor(test::addLine(kSerial), 15s)) << trees_->received();
        trees_->clear();
    }
    // The scene of a change, set and answered, and its node subscribed.
    void setScene(const SideChange& change) {
        for (const std::string& line : change.scene) {
            const std::string answer = test::ask(*setter_, line + "\n", "\n");
            ASSERT_NE(answer.find(": "), std::string::npos) << line << ": " << answer;
        }
        ASSERT_EQ(test::ask(*reader_, lower(change.node) + " ?\n", "\n"), textLine(change.node, change.before));
        ASSERT_TRUE(subscriber_->send("subs " + lower(change.node) + "\n"));
        // A get of it through the same session answers once the subscription is in place.
        ASSERT_EQ(test::ask(*subscriber_, lower(change.node) + " ?\n", "\r\n"), textLine(change.node, change.before));
        setter_->clear();
        subscriber_->clear();
    }
    // Whether the server has given the instrument up: its remove line came.
    bool dropped() { return trees_->waitFor(test::removeLine(kSerial), 2ms); }
    // An answer that is not the value before: the instrument was given up
    // meanwhile when its remove line follows; otherwise a failure.
    bool droppedInstead(const ::testing::AssertionResult& valueBefore, const std::string& what) {
        if (valueBefore) return false;
        if (trees_->waitFor(test::removeLine(kSerial), 10s)) return true;
        ADD_FAILURE() << what << ": " << valueBefore.message();
        return false;
    }
    struct Reads {
        int beforeTheDrop = 0;  // answered with the value before, the instrument still there
        bool dropped = false;   // the server gave the instrument up meanwhile
    };
    // Reads the node a few times from another session, in each protocol, one
    // after the other, while the instrument is stopped: each answered with the
    // value before, while the instrument is still there.
    Reads readsOfTheValueBefore(const SideChange& change) {
        Reads reads;
        const auto gone = [&] { return (reads.dropped = dropped()); };
        for (int i = 0; i < kReadsDuringStop; ++i) {
            reader_->clear();
            EXPECT_TRUE(reader_->send(lower(change.node) + " ?\n"));
            EXPECT_TRUE(reader_->waitFor("\n", 20s)) << "no answer";
            if (gone()) return reads;
            const std::string text = reader_->received();
            const auto textBefore = text == textLine(change.node, change.before)
                                        ? ::testing::AssertionSuccess()
                                        : ::testing::AssertionFailure() << "got " << text;
            if ((reads.dropped = droppedInstead(textBefore, "text read " + std::to_string(i)))) return reads;
            reads.beforeTheDrop += bool(textBefore);

            binary_->clear();
            const test::Bytes get = test::message(wire::MSG_GET_VALUE, uint16_t(i + 1), test::pathBody(lower(change.node)));
            EXPECT_TRUE(binary_->send(std::string(get.begin(), get.end())));
            EXPECT_TRUE(test::waitUntil([&] {
                binary_->waitFor("\x01 never", 2ms);
                return test::splitMessages(binary_->received()).size() >= 2;
            }, 20s)) << "no binary answer: " << test::hex(binary_->received());
            if (gone()) return reads;
            const ::testing::AssertionResult binaryBefore = binaryValueIs(binary_->received(), change.before);
            if ((reads.dropped = droppedInstead(binaryBefore, "binary read " + std::to_string(i)))) return reads;
            reads.beforeTheDrop += bool(binaryBefore);
        }
        return reads;
    }
    // After a stop that ended in a drop: the instrument goes on, the answers
    // the setter is owed (its set's failure first) are taken in, and a new
    // instrument is plugged in.
    void replugAfterDrop(int& drops, std::size_t owed) {
        ASSERT_LT(++drops, kDropsAllowed + 1)
            << "the instrument was dropped during the stop again and again, as it is when reads wait for the set";
        ASSERT_TRUE(instrument_->resume());
        ASSERT_TRUE(trees_->waitFor(test::removeLine(kSerial), 10s)) << trees_->received();
        EXPECT_TRUE(test::waitUntil([&] {
            setter_->waitFor("\x01 never", 2ms);
            return test::occurrences(setter_->received(), "\n") >= owed;
        }, 20s)) << "the setter was not answered: " << setter_->received();
        instrument_->unplug();
        plugInstrument();
    }
    // What came to the subscriber meanwhile (a wait shorter than 2 ms may
    // end before it reads).
    std::string pushed() {
        subscriber_->waitFor("\x01 never", 2ms);
        return subscriber_->received();
    }

    std::unique_ptr<test::Simulator> instrument_;
    std::unique_ptr<test::TestClient> setter_, reader_, subscriber_, binary_;
};

TEST_F(WriteChangesEndToEnd, ANodeASetChangesBesideItsOwnIsReadAsTheInstrumentHoldsItUntilTheWriteIsTaken) {
    int drops = 0;
    for (const SideChange& change : sideChanges()) {
        SCOPED_TRACE(change.name);
        for (;;) {
            setScene(change);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(instrument_->pause());
            ASSERT_TRUE(setter_->send(change.set + "\n"));
            if (readsOfTheValueBefore(change).dropped) {
                replugAfterDrop(drops, 1);
                if (HasFatalFailure()) return;
                continue;
            }
            EXPECT_EQ(pushed(), "") << "the change was pushed before the instrument took the write";
            EXPECT_EQ(setter_->received(), "") << "the set was answered while the instrument was stopped";
            ASSERT_TRUE(instrument_->resume());
            ASSERT_TRUE(setter_->waitFor("\n", 20s)) << "the set was not answered";
            if (setter_->received() == "ERROR: Command failed\n") {
                // Given up after the reads, before the resume.
                replugAfterDrop(drops, 1);
                if (HasFatalFailure()) return;
                continue;
            }
            EXPECT_NE(setter_->received().find(": "), std::string::npos) << setter_->received();
            // The change, pushed once the instrument took it; reads see it.
            EXPECT_TRUE(subscriber_->waitFor("\n", 10s));
            EXPECT_EQ(pushed(), textLine(change.node, change.after));
            EXPECT_EQ(test::ask(*reader_, lower(change.node) + " ?\n", "\n"), textLine(change.node, change.after));
            ASSERT_TRUE(subscriber_->send("unsubs " + lower(change.node) + "\n"));
            break;
        }
    }
}

TEST_F(WriteChangesEndToEnd, AWriteThatFailsReachesNoReadAndNoPushNorTheSettersOwnReadsBehindIt) {
    const SideChange& change = sideChanges().front();
    const std::string written = change.set.substr(0, change.set.find(' '));
    int drops = 0;
    for (;;) {
        setScene(change);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(instrument_->pause());
        // The setter's own reads wait behind its set.
        ASSERT_TRUE(setter_->send(change.set + "\n" + lower(change.node) + " ?\n" + written + " ?\n"));
        // The server gives the instrument up during these reads or after
        // them; at least one must come before.
        if (readsOfTheValueBefore(change).beforeTheDrop > 0) break;
        replugAfterDrop(drops, 3);
        if (HasFatalFailure()) return;
    }
    // The server gives the instrument up: the write failed.
    ASSERT_TRUE(test::waitUntil([&] { return trees_->waitFor(test::removeLine(kSerial), 5ms); }, 30s))
        << trees_->received();
    ASSERT_TRUE(setter_->waitFor("\n", 10s));
    ASSERT_TRUE(test::waitUntil([&] {
        setter_->waitFor("\x01 never", 2ms);
        return test::occurrences(setter_->received(), "\n") >= 3;
    }, 10s)) << setter_->received();
    const std::string answers = setter_->received();
    EXPECT_EQ(answers.substr(0, answers.find('\n') + 1), "ERROR: Command failed\n");
    EXPECT_EQ(answers.find(change.after), std::string::npos) << "the setter read the value of its failed write:\n"
                                                              << answers;
    EXPECT_EQ(pushed().find(change.after), std::string::npos) << "the failed value was pushed";
    instrument_->unplug();
    instrument_.reset();
}

}  // namespace
}  // namespace tarnix
