// What a set changes beside its own node, end to end with the qvServer
// program and a simulated instrument that is stopped while the set waits:
// until the instrument has taken the write, every other client reads the
// value the instrument holds (the one before), at once, over the text and the
// binary protocol, and the node's subscribers get no push; once it has taken
// it, they get the change once and reads see it. A write that fails (the
// instrument stopped until the server drops it) reaches nobody: no read and
// no push carries its value, neither another session's nor the setter's own
// reads queued behind it.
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
// A read during the stop is answered within this, not after the stop.
constexpr auto kPromptly = 100ms;
// Reads during one stop: each waits for the answer of the one before.
constexpr int kReadsDuringStop = 8;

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
    // Reads the node a few times from another session, in each protocol, one
    // after the other: each answered at once, with the value before.
    void expectReadsOfTheValueBefore(const SideChange& change) {
        for (int i = 0; i < kReadsDuringStop; ++i) {
            reader_->clear();
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(reader_->send(lower(change.node) + " ?\n"));
            ASSERT_TRUE(reader_->waitFor("\n", 10s)) << "no answer";
            const auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_EQ(reader_->received(), textLine(change.node, change.before)) << "text read " << i;
            EXPECT_LE(took, kPromptly) << "text read " << i << " waited for the set of another session";

            binary_->clear();
            const auto binaryAsked = std::chrono::steady_clock::now();
            const test::Bytes get = test::message(wire::MSG_GET_VALUE, uint16_t(i + 1), test::pathBody(lower(change.node)));
            ASSERT_TRUE(binary_->send(std::string(get.begin(), get.end())));
            ASSERT_TRUE(test::waitUntil([&] {
                binary_->waitFor("\x01 never", 2ms);
                return test::splitMessages(binary_->received()).size() >= 2;
            }, 10s)) << "no binary answer: " << test::hex(binary_->received());
            const auto binaryTook = std::chrono::steady_clock::now() - binaryAsked;
            EXPECT_TRUE(binaryValueIs(binary_->received(), change.before)) << "binary read " << i;
            EXPECT_LE(binaryTook, kPromptly) << "binary read " << i << " waited for the set of another session";
        }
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
    for (const SideChange& change : sideChanges()) {
        SCOPED_TRACE(change.name);
        setScene(change);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(instrument_->pause());
        ASSERT_TRUE(setter_->send(change.set + "\n"));
        expectReadsOfTheValueBefore(change);
        EXPECT_EQ(pushed(), "") << "the change was pushed before the instrument took the write";
        EXPECT_EQ(setter_->received(), "") << "the set was answered while the instrument was stopped";
        ASSERT_TRUE(instrument_->resume());
        ASSERT_TRUE(setter_->waitFor("\n", 20s)) << "the set was not answered";
        EXPECT_NE(setter_->received().find(": "), std::string::npos) << setter_->received();
        // The change, pushed once the instrument took it; reads see it.
        EXPECT_TRUE(subscriber_->waitFor("\n", 10s));
        EXPECT_EQ(pushed(), textLine(change.node, change.after));
        EXPECT_EQ(test::ask(*reader_, lower(change.node) + " ?\n", "\n"), textLine(change.node, change.after));
        ASSERT_TRUE(subscriber_->send("unsubs " + lower(change.node) + "\n"));
    }
}

TEST_F(WriteChangesEndToEnd, AWriteThatFailsReachesNoReadAndNoPushNorTheSettersOwnReadsBehindIt) {
    const SideChange& change = sideChanges().front();
    setScene(change);
    if (HasFatalFailure()) return;
    const std::string written = change.set.substr(0, change.set.find(' '));
    ASSERT_TRUE(instrument_->pause());
    // The setter's own reads wait behind its set.
    ASSERT_TRUE(setter_->send(change.set + "\n" + lower(change.node) + " ?\n" + written + " ?\n"));
    expectReadsOfTheValueBefore(change);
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
