// The values of one request leave in the order of its nodes, end to end with
// the qvServer program and two simulated instruments, while another client
// keeps both instruments' threads busy with writes: some of the nodes' values
// are then read at once on the asking session's thread and some wait for the
// instrument's thread, yet a get, a poll and a text read of a wildcard answer
// node after node, the instruments in the order `ls /` lists them, and the
// client library's first value of a wildcard is its first node's.
#include "OneInstrumentFixture.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::addLine;
using test::BinaryAnswer;
using test::BinaryClient;

constexpr uint32_t kStandard = 1234;
constexpr uint32_t kMultiCpu = 5678;
// Each request is asked this often: with the instruments busy, a value that
// could pass another has every chance to.
constexpr int kTries = 30;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
    }
    return out;
}

// A client that writes an oscillator frequency of each instrument, 32 at a
// time, until stopped: the instruments' threads take batches of requests and
// queue the changes they make, so reads of held values find the state busy
// or a change queued and go to the instrument's thread now and then.
class BusyClient {
public:
    explicit BusyClient(uint16_t port) : client_(test::greetedClient(port)), thread_([this] { run(); }) {}
    ~BusyClient() {
        stop_ = true;
        thread_.join();
    }
    // Batches of writes answered so far.
    int batches() const { return batches_.load(); }

private:
    void run() {
        constexpr int kWrites = 32;
        std::string batch;
        for (int i = 0; i < kWrites; ++i)
            batch += "/dev1234/oscs/0/freq " + std::to_string(1000 + i) + "\n/dev5678/oscs/0/freq " +
                     std::to_string(2000 + i) + "\n";
        while (!stop_) {
            client_->clear();
            if (!client_->send(batch)) return;
            const bool answered = test::waitUntil([&] {
                client_->waitFor("\x01 never", 2ms);
                return stop_ || test::occurrences(client_->received(), "\r\n") >= 2 * kWrites;
            }, 10s);
            if (!answered || stop_) return;
            ++batches_;
        }
    }

    std::unique_ptr<test::TestClient> client_;
    std::atomic<bool> stop_{false};
    std::atomic<int> batches_{0};
    // Last: it starts once everything it uses is there.
    test::JoinedThread thread_;
};

class NodeOrder : public test::DeviceServerFixture {
protected:
    void SetUp() override {
        DeviceServerFixture::SetUp();
        if (HasFatalFailure()) return;
        instruments_.push_back(plug(kStandard, {"--running"}));
        instruments_.push_back(plug(kMultiCpu, {"--running", "--model", "multi-cpu"}));
        for (uint32_t serial : {kStandard, kMultiCpu})
            ASSERT_TRUE(trees_->waitFor(addLine(serial), 15s)) << trees_->received();
        binary_ = std::make_unique<BinaryClient>(server_->port());
        ASSERT_TRUE(binary_->ok());
        busy_ = std::make_unique<BusyClient>(server_->port());
        ASSERT_TRUE(test::waitUntil([&] { return busy_->batches() > 0; }, 10s));
    }
    void TearDown() override {
        busy_.reset();
        binary_.reset();
        for (auto& instrument : instruments_) instrument->unplug();
        EXPECT_TRUE(test::waitUntil([&] { return !listed(kStandard) && !listed(kMultiCpu); }, 10s)) << roots();
    }

    // The children of one node, in the order `ls` lists them.
    std::vector<std::string> children(const std::string& path) {
        const BinaryAnswer listing = binary_->ask(wire::MSG_LIST_NODES, test::withU32(test::pathBody(path), 0));
        EXPECT_TRUE(listing.answered) << path;
        return lines(listing.listing);
    }
    // Every child of `parent` (or its leaf `leaf`), in the order of the tree.
    std::vector<std::string> pathsBelow(const std::string& parent, const std::string& leaf = "") {
        std::vector<std::string> paths;
        for (const std::string& child : children(parent))
            paths.push_back(parent + "/" + child + (leaf.empty() ? "" : "/" + leaf));
        return paths;
    }

    std::vector<std::unique_ptr<test::Simulator>> instruments_;
    std::unique_ptr<BinaryClient> binary_;
    std::unique_ptr<BusyClient> busy_;
};

std::vector<std::string> eventPaths(const BinaryAnswer& answer) {
    std::vector<std::string> paths;
    for (const test::Message& m : answer.values) {
        wire::ValueEventView event;
        paths.push_back(m.event(event) ? std::string(event.path.text, event.path.length) : "(no value)");
    }
    return paths;
}

// The paths of the value lines of a text read, once `count` lines came.
std::vector<std::string> textPaths(test::TestClient& client, const std::string& line, std::size_t count) {
    client.clear();
    EXPECT_TRUE(client.send(line));
    EXPECT_TRUE(test::waitUntil([&] {
        client.waitFor("\x01 never", 2ms);
        return test::occurrences(client.received(), "\r\n") >= count;
    }, 10s)) << client.received();
    std::vector<std::string> paths;
    for (const std::string& value : lines(client.received())) paths.push_back(value.substr(0, value.find(": ")));
    return paths;
}

enum class Way { BinaryGet, BinaryPoll, Text };

struct Case {
    const char* name;
    Way way;
    std::string path;
    const std::vector<std::string>& expected;
};

TEST_F(NodeOrder, TheValuesOfOneRequestLeaveInTheOrderOfItsNodes) {
    const std::vector<std::string> userRegs = pathsBelow("/DEV1234/CPUS/0/USERREGS");
    ASSERT_EQ(userRegs.size(), 64u);
    // The instruments as `ls /` lists them, each one's oscillators in order.
    std::vector<std::string> frequencies;
    for (const std::string& device : children("/"))
        if (device != "QV")
            for (const std::string& path : pathsBelow("/" + device + "/OSCS", "FREQ")) frequencies.push_back(path);
    ASSERT_GE(frequencies.size(), 4u);

    const Case cases[] = {
        {"binary get", Way::BinaryGet, "/DEV1234/CPUS/0/USERREGS/*", userRegs},
        {"binary poll", Way::BinaryPoll, "/DEV1234/CPUS/0/USERREGS/*", userRegs},
        {"text", Way::Text, "/dev1234/cpus/0/userregs/*", userRegs},
        {"binary get, two instruments", Way::BinaryGet, "/DEV*/OSCS/*/FREQ", frequencies},
        {"text, two instruments", Way::Text, "/dev*/oscs/*/freq", frequencies},
    };
    auto text = test::greetedClient(server_->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string>& expected = c.expected;
        int outOfOrder = 0;
        for (int i = 0; i < kTries; ++i) {
            std::vector<std::string> got;
            if (c.way == Way::Text) {
                got = textPaths(*text, c.path + " ?\n", expected.size());
            } else {
                const BinaryAnswer answer =
                    c.way == Way::BinaryGet ? binary_->get(c.path) : binary_->poll(c.path);
                ASSERT_TRUE(answer.answered);
                EXPECT_EQ(answer.count, expected.size());
                EXPECT_TRUE(answer.errors.empty());
                got = eventPaths(answer);
            }
            if (got != expected) ++outOfOrder;
        }
        EXPECT_EQ(outOfOrder, 0) << "of " << kTries;
    }
}

TEST_F(NodeOrder, TheClientLibrarysValueOfAWildcardIsItsFirstNodes) {
    QvHandle* raw = nullptr;
    ASSERT_EQ(qvAPIInit(&raw), QV_NO_ERROR);
    const test::Handle handle(raw);
    ASSERT_EQ(qvAPIConnect(raw, "127.0.0.1", server_->port()), QV_NO_ERROR);
    ASSERT_EQ(qvAPISetValueI(raw, "/DEV1234/CPUS/0/USERREGS/0", 777777), QV_NO_ERROR);
    int others = 0;
    for (int i = 0; i < 2000; ++i) {
        int64_t value = 0;
        ASSERT_EQ(qvAPIGetValueI(raw, "/DEV1234/CPUS/0/USERREGS/*", &value), QV_NO_ERROR);
        if (value != 777777) ++others;
    }
    EXPECT_EQ(others, 0) << "of 2000 gets gave another register's value";
}

}  // namespace
}  // namespace tarnix
