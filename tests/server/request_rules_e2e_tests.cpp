// Rules of a request end to end, with the qvServer program and two simulated
// instruments: a segment is an index only when it is digits alone; a set over
// several nodes succeeds through the client library only when every node took
// it, and a polled node that fails is a status; a poll answers every node its
// count announces; a failed listing leaves an empty text and a disconnected
// handle is not connected; a text session whose working node went away keeps
// its working path and runs no relative command on another instrument; the
// line feed of a "proto bin\r" line is never read as binary input.
#include "BinaryClient.h"
#include "DeviceE2ESupport.h"
#include "qvAPI.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::addLine;
using test::ask;
using test::BinaryAnswer;
using test::BinaryClient;
using test::Bytes;
using test::removeLine;

constexpr uint32_t kFirst = 1234;
constexpr uint32_t kSecond = 5678;

struct HandleDeleter {
    void operator()(QvHandle* handle) const { qvAPIDestroy(handle); }
};

class RequestRules : public test::DeviceServerFixture {
protected:
    void SetUp() override {
        DeviceServerFixture::SetUp();
        if (HasFatalFailure()) return;
        for (uint32_t serial : {kFirst, kSecond}) {
            instruments_.push_back(plug(serial, {"--running"}));
            ASSERT_TRUE(trees_->waitFor(addLine(serial), 15s)) << trees_->received();
        }
        binary_ = std::make_unique<BinaryClient>(server_->port());
        ASSERT_TRUE(binary_->ok());
    }
    void TearDown() override {
        binary_.reset();
        for (auto& instrument : instruments_) {
            if (!instrument) continue;
            instrument->unplug();
            instrument.reset();
        }
        EXPECT_TRUE(test::waitUntil([&] { return !listed(kFirst) && !listed(kSecond); }, 10s)) << roots();
    }

    std::vector<std::unique_ptr<test::Simulator>> instruments_;
    std::unique_ptr<BinaryClient> binary_;
};

TEST_F(RequestRules, ASetOverSeveralNodesReturnsTheFirstRefusalsStatusAndAGetTheFirstValue) {
    QvHandle* raw = nullptr;
    ASSERT_EQ(qvAPIInit(&raw), QV_NO_ERROR);
    std::unique_ptr<QvHandle, HandleDeleter> handle(raw);
    ASSERT_EQ(qvAPIConnect(raw, "127.0.0.1", server_->port()), QV_NO_ERROR);
    binary_->setInteger("/DEV1234/CPUS/0/USERREGS/11", 5);

    const char* both = "/DEV1234/CPUS/0/USERREGS/11 /DEV1234/FEATURES/SERIAL";
    // The read-only SERIAL takes no number: the set did not succeed.
    EXPECT_EQ(qvAPISetValueI(raw, both, 9), QV_VALUE_NOT_FOUND);
    EXPECT_EQ(binary_->number("/DEV1234/CPUS/0/USERREGS/11"), 9.0) << "the node that takes it took it";
    // A get still gives the first value of a fitting type.
    int64_t value = 0;
    EXPECT_EQ(qvAPIGetValueI(raw, both, &value), QV_NO_ERROR);
    EXPECT_EQ(value, 9);
    // Every node took it: success.
    EXPECT_EQ(qvAPISetValueI(raw, "/DEV1234/CPUS/0/USERREGS/11 /DEV5678/CPUS/0/USERREGS/11", 10), QV_NO_ERROR);
    EXPECT_EQ(binary_->number("/DEV5678/CPUS/0/USERREGS/11"), 10.0);
}

// A segment is an index only when it is digits alone (leading zeros too): a
// sign or a blank in it makes it a name that no node has, whichever way the
// path comes in, and nothing is written, read, listed or subscribed.
TEST_F(RequestRules, ASegmentIsAnIndexOnlyWhenItIsDigitsAlone) {
    QvHandle* raw = nullptr;
    ASSERT_EQ(qvAPIInit(&raw), QV_NO_ERROR);
    std::unique_ptr<QvHandle, HandleDeleter> handle(raw);
    ASSERT_EQ(qvAPIConnect(raw, "127.0.0.1", server_->port()), QV_NO_ERROR);
    const std::vector<std::string> registers = {"/DEV1234/CPUS/0/USERREGS/0", "/DEV5678/CPUS/0/USERREGS/0"};
    for (const std::string& r : registers) ASSERT_TRUE(binary_->setInteger(r, 5).answered) << r;

    for (const std::string segment : {"-", "0-", "-0", "+0", "+1", "\t0", "1 "}) {
        const std::string cpu = "/DEV1234/CPUS/" + segment;
        const std::string path = cpu + "/USERREGS/" + segment;
        SCOPED_TRACE("'" + path + "'");
        const BinaryAnswer set = binary_->setInteger(path, 99);
        ASSERT_TRUE(set.answered);
        EXPECT_EQ(set.count, 0u);
        EXPECT_TRUE(set.values.empty());
        EXPECT_EQ(binary_->get(path).count, 0u);
        EXPECT_EQ(qvAPISetValueI(raw, path.c_str(), 77), QV_VALUE_NOT_FOUND);
        EXPECT_EQ(qvAPISubscribe(raw, path.c_str()), QV_VALUE_NOT_FOUND);
        char listing[256] = "x";
        EXPECT_EQ(qvAPIListNodes(raw, cpu.c_str(), listing, sizeof listing, 0), QV_VALUE_NOT_FOUND);
        // The text grammar reads a sign as no path (a blank, there, parts
        // paths): an error line, never a value.
        if (segment.find_first_of(" \t") == std::string::npos) {
            for (const std::string& line :
                 {path + " 55\n", path + " ?\n", "subs " + path + "\n", "cd " + cpu + "\n"}) {
                const std::string answer = ask(*probe_, line, "\n");
                EXPECT_TRUE(answer.rfind("Syntax Error\n", 0) == 0 || answer.rfind("ERROR: ", 0) == 0)
                    << line << " got: " << answer;
            }
            EXPECT_EQ(ask(*probe_, "pwd\n", "\n"), "\n");
        }
        for (const std::string& r : registers) EXPECT_EQ(binary_->number(r), 5.0) << r;
    }
    // The server's tree is no index of the root either.
    EXPECT_EQ(binary_->get("/-/CLOCKBASE").count, 0u);
    EXPECT_EQ(binary_->get("/-0/CONFIG/OPEN").count, 0u);
    double clockBase = 0.0;
    EXPECT_EQ(qvAPIGetValueD(raw, "/-/CLOCKBASE", &clockBase), QV_VALUE_NOT_FOUND);

    // Leading zeros are digits.
    const BinaryAnswer zeros = binary_->setInteger("/DEV1234/CPUS/00/USERREGS/000", 6);
    ASSERT_TRUE(zeros.answered);
    EXPECT_EQ(zeros.count, 1u);
    EXPECT_EQ(qvAPISetValueI(raw, "/1234/CPUS/000/USERREGS/00", 7), QV_NO_ERROR);
    EXPECT_EQ(ask(*probe_, "/dev1234/cpus/00/userregs/000 ?\n", "\n"), "/DEV1234/CPUS/0/USERREGS/0: 7\r\n");
    EXPECT_EQ(binary_->number(registers[1]), 5.0);
}

TEST_F(RequestRules, APollAnswersEveryNodeItCountsAValueOrAnErrorReply) {
    // The CPU's output is a stream without a value to read.
    BinaryAnswer output = binary_->poll("/DEV1234/CPUS/0/OUTPUT");
    ASSERT_TRUE(output.answered) << "count " << output.count << ", answers " << output.values.size();
    EXPECT_EQ(output.count, 1u);
    EXPECT_EQ(output.errors, std::vector<uint16_t>{wire::ERROR_NOT_FOUND});
    ASSERT_EQ(output.values.size(), 1u);
    EXPECT_EQ(output.values[0].header.sequenceId, wire::kUnsolicitedId);

    // Every leaf of the instrument, level by level.
    for (const char* levels : {"/DEV1234/*", "/DEV1234/*/*", "/DEV1234/*/*/*", "/DEV1234/*/*/*/*"}) {
        SCOPED_TRACE(levels);
        const BinaryAnswer all = binary_->poll(levels);
        ASSERT_TRUE(all.answered) << "count " << all.count << ", answers " << all.values.size();
        EXPECT_EQ(all.values.size(), all.count);
        // The same as a get answers, value for value.
        const BinaryAnswer got = binary_->get(levels);
        ASSERT_TRUE(got.answered);
        EXPECT_EQ(got.count, all.count);
        EXPECT_EQ(got.errors.size(), all.errors.size());
    }
    EXPECT_TRUE(binary_->leftOver().empty());
}

// The client library turns a poll's answers into statuses as it does a get's:
// a node that fails is a non-zero status in its place, the values behind it
// still come, and an empty record comes only once nothing is left.
TEST_F(RequestRules, APolledNodeThatFailsIsAStatusAndAnEmptyRecordMeansNothingIsLeft) {
    QvHandle* raw = nullptr;
    ASSERT_EQ(qvAPIInit(&raw), QV_NO_ERROR);
    std::unique_ptr<QvHandle, HandleDeleter> handle(raw);
    ASSERT_EQ(qvAPIConnect(raw, "127.0.0.1", server_->port()), QV_NO_ERROR);
    // /QV/TREES has no value to read: its answer is a failure.
    ASSERT_EQ(qvAPIGetValueAsPollData(raw, "/QV/TREES /QV/CLOCKBASE /DEV1234/CPUS/0/USERREGS/3 "
                                           "/DEV5678/FEATURES/SERIAL /QV/ABOUT/REVISION"),
              QV_NO_ERROR);
    auto event = std::make_unique<QvEvent>();
    std::vector<uint32_t> failures;
    std::set<std::string> values;
    // Drained as a client does, until it says nothing is left; each poll
    // waits for the next answer, which comes well within its time.
    while (failures.size() + values.size() < 5) {
        const uint32_t status = qvAPIPollData(raw, event.get(), 5000);
        if (status != QV_NO_ERROR) {
            failures.push_back(status);
            EXPECT_EQ(event->valueType, uint32_t(QV_VALUE_NONE));
        } else if (event->valueType == QV_VALUE_NONE) {
            break;
        } else {
            values.insert(event->path);
        }
    }
    EXPECT_EQ(failures, std::vector<uint32_t>{QV_VALUE_NOT_FOUND});
    EXPECT_EQ(values, (std::set<std::string>{"/QV/CLOCKBASE", "/DEV1234/CPUS/0/USERREGS/3", "/DEV5678/FEATURES/SERIAL",
                                             "/QV/ABOUT/REVISION"}));
    EXPECT_EQ(qvAPIPollData(raw, event.get(), 0), QV_NO_ERROR);
    EXPECT_EQ(event->valueType, uint32_t(QV_VALUE_NONE));
}

// A listing that fails leaves no earlier one in the caller's text, and a
// handle the client disconnected says so, as one never connected does, also
// with answers that had come for it.
TEST_F(RequestRules, AFailedListingLeavesAnEmptyTextAndADisconnectedHandleIsNotConnected) {
    QvHandle* raw = nullptr;
    ASSERT_EQ(qvAPIInit(&raw), QV_NO_ERROR);
    std::unique_ptr<QvHandle, HandleDeleter> handle(raw);
    auto event = std::make_unique<QvEvent>();
    EXPECT_EQ(qvAPIPollData(raw, event.get(), 0), QV_CONNECTION_INVALID) << "never connected";
    ASSERT_EQ(qvAPIConnect(raw, "127.0.0.1", server_->port()), QV_NO_ERROR);

    char text[4096];
    ASSERT_EQ(qvAPIListNodes(raw, "/", text, sizeof text, 0), QV_NO_ERROR);
    EXPECT_NE(std::string(text).find("DEV5678"), std::string::npos) << text;
    EXPECT_EQ(qvAPIListNodes(raw, "/NOPE", text, sizeof text, 0), QV_VALUE_NOT_FOUND);
    EXPECT_STREQ(text, "");

    // The get's reply comes behind the poll's values (one tree answers a
    // session in order): they are queued when the client disconnects.
    ASSERT_EQ(qvAPIGetValueAsPollData(raw, "/QV/CLOCKBASE /QV/ABOUT/REVISION"), QV_NO_ERROR);
    double clockBase = 0.0;
    ASSERT_EQ(qvAPIGetValueD(raw, "/QV/CLOCKBASE", &clockBase), QV_NO_ERROR);
    EXPECT_EQ(qvAPIDisconnect(raw), QV_NO_ERROR);
    EXPECT_EQ(qvAPIPollData(raw, event.get(), 0), QV_CONNECTION_INVALID);
    EXPECT_EQ(event->valueType, uint32_t(QV_VALUE_NONE));
    EXPECT_EQ(qvAPIListNodes(raw, "/", text, sizeof text, 0), QV_CONNECTION_INVALID);
    EXPECT_STREQ(text, "");

    // Connected again, it starts afresh.
    ASSERT_EQ(qvAPIConnect(raw, "127.0.0.1", server_->port()), QV_NO_ERROR);
    EXPECT_EQ(qvAPIPollData(raw, event.get(), 0), QV_NO_ERROR);
    EXPECT_EQ(event->valueType, uint32_t(QV_VALUE_NONE));
    EXPECT_EQ(qvAPIGetValueD(raw, "/QV/CLOCKBASE", &clockBase), QV_NO_ERROR);
}

TEST_F(RequestRules, ATextSessionKeepsItsWorkingPathWhileItsInstrumentIsOutAndReachesItOnceItIsBack) {
    const std::string otherRate = "/dev5678/demods/0/rate ?\n";
    const std::string before = ask(*probe_, otherRate, "\r\n");
    auto session = test::greetedClient(server_->port());
    ASSERT_EQ(ask(*session, "cd /dev1234\n", "/DEV1234\n"), "/DEV1234\n");
    ASSERT_EQ(ask(*session, "subs demods/0/rate\npwd\n", "/DEV1234\n"), "/DEV1234\n");

    instruments_[0]->unplug();
    instruments_[0].reset();
    ASSERT_TRUE(trees_->waitFor(removeLine(kFirst), 10s)) << trees_->received();

    const std::string notice = "The working node /DEV1234 went away; relative paths name no node until it is back\n";
    // Told once, before the answer of the first command that finds it gone.
    EXPECT_EQ(ask(*session, "demods/0/rate ?\n", "ERROR"), notice + "ERROR: No Node to read from\n");
    // From the root, "*" would be DEV5678.
    const struct {
        const char* command;
        const char* answer;
    } relative[] = {
        {"*/demods/0/rate 55\n", "ERROR: No Node to write to\n"},
        {"*/demods/0/rate 55.5\n", "ERROR: Invalid Path\n"},
        {"*/demods/0/rate ?\n", "ERROR: No Node to read from\n"},
        {"?\n", "ERROR: No Node to read from\n"},
        {"ls\n", "ERROR: Invalid Path\n"},
        {"tr\n", "ERROR: Invalid Path\n"},
        {"ls *\n", "ERROR: Invalid Path\n"},
        {"subs *\n", "ERROR: Invalid Path\n"},
        {"unsubs demods/0/rate\n", "ERROR: Invalid Path\n"},
        {"cd ..\n", "ERROR: Internal\n"},
        {"cd *\n", "ERROR: Internal\n"},
        {"pwd\n", "/DEV1234\n"},
    };
    for (const auto& c : relative) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(*session, c.command, c.answer), c.answer);
    }
    // Absolute paths keep working.
    EXPECT_EQ(ask(*session, "/dev5678/features/serial ?\n", "5678\n"), "/DEV5678/FEATURES/SERIAL: 5678\n");
    EXPECT_EQ(ask(*probe_, otherRate, "\r\n"), before) << "DEV5678 was set";

    // An instrument with that serial comes back: relative paths reach it.
    trees_->clear();
    instruments_[0] = plug(kFirst, {"--running"});
    ASSERT_TRUE(trees_->waitFor(addLine(kFirst), 15s)) << trees_->received();
    EXPECT_EQ(ask(*session, "features/serial ?\n", "1234\n"), "/DEV1234/FEATURES/SERIAL: 1234\n");
    EXPECT_NE(ask(*session, "ls features\n", "SERIAL\n").find("SERIAL\n"), std::string::npos);
    EXPECT_EQ(ask(*session, "pwd\n", "\n"), "/DEV1234\n");
    // Gone again: told again.
    instruments_[0]->unplug();
    instruments_[0].reset();
    ASSERT_TRUE(trees_->waitFor(removeLine(kFirst), 10s)) << trees_->received();
    EXPECT_EQ(ask(*session, "pwd\n", "/DEV1234\n"), notice + "/DEV1234\n");
}

TEST_F(RequestRules, TheLineFeedOfACarriageReturnEndedProtoBinIsDroppedInWhateverPacketItComes) {
    const Bytes get = test::message(wire::MSG_GET_VALUE, 7, test::pathBody("/DEV1234/FEATURES/SERIAL"));
    const std::string request(get.begin(), get.end());
    const std::string hello("\x01\x00\x00\x00\x12\x00\x00\x00", 8);
    // The line feed alone in a later packet, and the line feed with the
    // request in one.
    for (const std::vector<std::string>& packets : {std::vector<std::string>{"\n", request},
                                                     std::vector<std::string>{"\n" + request}}) {
        SCOPED_TRACE(packets.size());
        auto client = test::greetedClient(server_->port());
        ASSERT_TRUE(client->send("proto bin\r"));
        // The switch is done before the next packet is sent.
        ASSERT_TRUE(client->waitFor(hello)) << test::hex(client->received());
        client->clear();
        for (const std::string& packet : packets) ASSERT_TRUE(client->send(packet));
        // The count reply of id 7, then the value event of id 7.
        const std::string count("\x06\x00\x00\x00\x10\x00\x00\x00\x07\x00", 10);
        ASSERT_TRUE(client->waitFor(count, 5s)) << "not answered: " << test::hex(client->received());
        const std::vector<test::Message> answers = test::splitMessages(client->received());
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers[0].header.type, wire::MSG_GET_VALUE_REPLY);
        EXPECT_EQ(answers[0].count(), 1u);
    }
}

}  // namespace
}  // namespace tarnix
