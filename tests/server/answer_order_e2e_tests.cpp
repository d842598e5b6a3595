// A session's answers leave in the order of its requests, with the qvServer
// program and a simulated instrument: requests sent in one piece, answered
// from three places (the instrument's thread, the server's tree, the session
// itself at once), come back in the order they were asked, a read sees the
// session's own write before it, and `exit` or a switch of protocol comes
// after the answers of what was asked before it.
#include "BinaryTestSupport.h"
#include "DeviceE2ESupport.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::message;
using test::pathBody;

constexpr uint32_t kSerial = 1234;
// Every pipeline is sent this many times in one piece, so that answers that
// could pass each other have every chance to.
constexpr int kRounds = 20;

enum class Ask { Get, SetInteger, SetDouble };

// One request and what each protocol must answer to it.
struct Step {
    Ask ask;
    std::string path;
    double value;
    std::vector<std::string> text;    // answer lines
    std::vector<std::string> binary;  // answer messages, as test::describeAnswer() gives them
};

// A set that the instrument's thread answers, a refused value (answered at
// once), reads of what was just written (the session's own writes), the
// server's tree, and a path that names nothing.
const std::vector<Step>& pipeline() {
    static const std::vector<Step> steps{
        {Ask::SetDouble, "/dev1234/oscs/0/freq", 1234.5, {"/DEV1234/OSCS/0/FREQ: 1234.50000\r\n"},
         {"count 1", "value 1234.5"}},
        {Ask::SetDouble, "/dev1234/cpus/0/userregs/3", 1e30, {"ERROR: Command failed\n"}, {"count 1", "error"}},
        {Ask::Get, "/dev1234/oscs/0/freq", 0, {"/DEV1234/OSCS/0/FREQ: 1234.50000\r\n"}, {"count 1", "value 1234.5"}},
        {Ask::Get, "/qv/about/revision", 0, {"/QV/ABOUT/REVISION: 17045\r\n"}, {"count 1", "value 17045.0"}},
        {Ask::Get, "/nothing/here", 0, {"ERROR: No Node to read from\n"}, {"count 0"}},
        {Ask::SetInteger, "/dev1234/cpus/0/userregs/3", 7, {"/DEV1234/CPUS/0/USERREGS/3: 7\r\n"},
         {"count 1", "value 7.0"}},
        {Ask::Get, "/dev1234/cpus/0/userregs/3", 0, {"/DEV1234/CPUS/0/USERREGS/3: 7\r\n"}, {"count 1", "value 7.0"}},
        {Ask::SetInteger, "/qv/debug/level", 4, {"/QV/DEBUG/LEVEL: 4\r\n"}, {"count 1", "value 4.0"}},
        {Ask::Get, "/qv/debug/level", 0, {"/QV/DEBUG/LEVEL: 4\r\n"}, {"count 1", "value 4.0"}},
        {Ask::SetInteger, "/qv/debug/level", 3, {"/QV/DEBUG/LEVEL: 3\r\n"}, {"count 1", "value 3.0"}},
        {Ask::SetDouble, "/dev1234/oscs/0/freq", 2345.5, {"/DEV1234/OSCS/0/FREQ: 2345.50000\r\n"},
         {"count 1", "value 2345.5"}},
        {Ask::Get, "/dev1234/oscs/0/freq", 0, {"/DEV1234/OSCS/0/FREQ: 2345.50000\r\n"}, {"count 1", "value 2345.5"}},
    };
    return steps;
}

std::string textCommand(const Step& step) {
    if (step.ask == Ask::Get) return step.path + " ?\n";
    char value[64];
    std::snprintf(value, sizeof value, step.ask == Ask::SetInteger ? "%.0f" : "%g", step.value);
    return step.path + " " + value + "\n";
}

Bytes binaryRequest(const Step& step, uint16_t id) {
    switch (step.ask) {
        case Ask::Get: return message(wire::MSG_GET_VALUE, id, pathBody(step.path));
        case Ask::SetInteger:
            return message(wire::MSG_SET_INTEGER, id, test::withU64(pathBody(step.path), uint64_t(int64_t(step.value))));
        case Ask::SetDouble: return message(wire::MSG_SET_DOUBLE, id, test::withDouble(pathBody(step.path), step.value));
    }
    return Bytes();
}

class AnswerOrderEndToEnd : public test::DeviceServerFixture {
protected:
    void SetUp() override {
        DeviceServerFixture::SetUp();
        if (HasFatalFailure()) return;
        instrument_ = plug(kSerial, {"--running"});
        ASSERT_TRUE(trees_->waitFor(test::addLine(kSerial), 15s)) << trees_->received();
    }
    void TearDown() override {
        if (!instrument_) return;
        instrument_->unplug();
        EXPECT_TRUE(trees_->waitFor(test::removeLine(kSerial), 10s)) << trees_->received();
        instrument_.reset();
    }

    std::unique_ptr<test::Simulator> instrument_;
};

TEST_F(AnswerOrderEndToEnd, TextAnswersKeepTheOrderOfTheRequestsSentInOnePiece) {
    std::string requests, expected;
    for (int round = 0; round < kRounds; ++round) {
        for (const Step& step : pipeline()) {
            requests += textCommand(step);
            for (const std::string& line : step.text) expected += line;
        }
    }
    auto client = test::greetedClient(server_->port());
    ASSERT_TRUE(client->send(requests));
    client->waitFor(expected, 20s);
    EXPECT_EQ(client->received(), expected);
}

TEST_F(AnswerOrderEndToEnd, BinaryAnswersKeepTheOrderOfTheRequestsSentInOnePiece) {
    auto client = test::binaryClient(server_->port());
    Bytes requests;
    std::vector<std::pair<uint16_t, std::string>> expected;
    uint16_t id = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Step& step : pipeline()) {
            const Bytes request = binaryRequest(step, ++id);
            requests.insert(requests.end(), request.begin(), request.end());
            for (const std::string& answer : step.binary) expected.emplace_back(id, answer);
        }
    }
    ASSERT_TRUE(client->send(std::string(requests.begin(), requests.end())));
    std::vector<test::Message> got;
    ASSERT_TRUE(test::waitUntil([&] {
        client->waitFor("\x01 never", 5ms);
        got = test::splitMessages(client->received());
        return got.size() >= expected.size();
    }, 20s)) << got.size() << " of " << expected.size() << " answers";
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        EXPECT_EQ(got[i].header.sequenceId, expected[i].first);
        EXPECT_EQ(test::describeAnswer(got[i]), expected[i].second);
    }
}

TEST_F(AnswerOrderEndToEnd, ExitEndsTheSessionOnceTheAnswersOfEverythingBeforeItAreWritten) {
    auto client = test::greetedClient(server_->port());
    // What follows `exit` is never carried out.
    ASSERT_TRUE(client->send("/qv/about/revision ?\n/dev1234/oscs/0/freq 3456.5\n/dev1234/oscs/0/freq ?\nexit\n"
                             "/dev1234/oscs/0/freq 4567.5\n"));
    EXPECT_TRUE(client->waitForClose(10s));
    EXPECT_EQ(client->received(),
              "/QV/ABOUT/REVISION: 17045\r\n/DEV1234/OSCS/0/FREQ: 3456.50000\r\n/DEV1234/OSCS/0/FREQ: 3456.50000\r\n");
    EXPECT_EQ(test::ask(*probe_, "/dev1234/oscs/0/freq ?\n", "\r\n"), "/DEV1234/OSCS/0/FREQ: 3456.50000\r\n");
}

TEST_F(AnswerOrderEndToEnd, ASwitchToTheBinaryProtocolComesAfterTheTextAnswersBeforeIt) {
    auto client = test::greetedClient(server_->port());
    const Bytes get = message(wire::MSG_GET_VALUE, 9, pathBody("/dev1234/oscs/0/freq"));
    ASSERT_TRUE(client->send("/dev1234/oscs/0/freq 5678.5\nproto bin\n" + std::string(get.begin(), get.end())));
    const std::string line = "/DEV1234/OSCS/0/FREQ: 5678.50000\r\n";
    std::vector<test::Message> answers;
    ASSERT_TRUE(test::waitUntil([&] {
        client->waitFor("\x01 never", 5ms);
        const std::string& got = client->received();
        if (got.size() < line.size() + wire::kHelloSize) return false;
        answers = test::splitMessages(got.substr(line.size() + wire::kHelloSize));
        return answers.size() >= 2;
    }, 10s)) << test::hex(client->received());
    const std::string& got = client->received();
    EXPECT_EQ(got.substr(0, line.size()), line);
    EXPECT_EQ(uint8_t(got[line.size()]), wire::MSG_HELLO);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(test::describeAnswer(answers[0]), "count 1");
    EXPECT_EQ(answers[1].header.sequenceId, 9);
    EXPECT_EQ(test::describeAnswer(answers[1]), "value 5678.5");
}

// A value the server holds is read on the asking session's thread while the
// instrument's thread changes it for another session: every read gives a value
// that was set, whole (under ThreadSanitizer: the shared read beside the
// writer).
TEST_F(AnswerOrderEndToEnd, AHeldValueReadWhileAnotherSessionChangesItIsOneOfTheValuesSet) {
    const std::string get = "/dev1234/oscs/0/freq ?\n";
    auto reader = test::greetedClient(server_->port());
    auto writer = test::greetedClient(server_->port());
    ASSERT_TRUE(reader->send(get) && reader->waitFor("\r\n"));
    std::set<std::string> allowed{reader->received()};
    const char* values[] = {"1000.50000", "2000.50000"};
    for (const char* value : values) allowed.insert("/DEV1234/OSCS/0/FREQ: " + std::string(value) + "\r\n");
    std::atomic<bool> written{false};
    test::JoinedThread writes([&] {
        for (int i = 0; i < 200; ++i) {
            writer->clear();
            if (!writer->send("/dev1234/oscs/0/freq " + std::string(values[i % 2]) + "\n") ||
                !writer->waitFor("\r\n"))
                break;
        }
        written = true;
    });
    std::set<std::string> seen;
    int reads = 0;
    while (!written.load() || reads < 200) {
        reader->clear();
        if (!reader->send(get) || !reader->waitFor("\r\n")) break;
        seen.insert(reader->received());
        ++reads;
    }
    writes.join();
    EXPECT_GE(reads, 200);
    for (const std::string& answer : seen) EXPECT_EQ(allowed.count(answer), 1u) << answer;
    EXPECT_EQ(writer->received(), "/DEV1234/OSCS/0/FREQ: 2000.50000\r\n");
}

}  // namespace
}  // namespace tarnix
