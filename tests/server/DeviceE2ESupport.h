#pragma once
// The qvServer program with simulated instruments (lq3sim processes in the
// server's instrument directory), a text client subscribed to /QV/TREES and
// the server's console output, for the end-to-end tests of instruments coming
// and going.
#include "ServerTestSupport.h"
#include "TextServerProcess.h"
#include "support/ThreadState.h"
#include "wire/BinaryWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnix {
namespace test {

using namespace std::chrono_literals;

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a server of TextServerProcess.h wrote to its console.
inline std::string serverOutput(const ServerProcess& server) { return fileText(server.workDirectory() + "/server.out"); }

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// One lq3sim process, plugged in once its socket exists.
class Simulator {
public:
    Simulator(const std::string& instrumentDir, const std::string& logDir, uint32_t serial,
              std::vector<std::string> options = {})
        : socket_(instrumentDir + "/lq3-" + std::to_string(serial) + ".sock") {
        std::vector<std::string> arguments{buildDirectory() + "/sim/lq3sim", "--dir", instrumentDir, "--serial",
                                           std::to_string(serial)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const std::string output = logDir + "/lq3sim-" + std::to_string(serial) + ".out";
        started_ = process_.start(arguments, {}, output) &&
                   waitUntil([&] { return ::access(socket_.c_str(), F_OK) == 0; }, 10s);
    }
    ~Simulator() { unplug(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool plugged() const { return started_; }
    // Ends the simulator the orderly way: it removes its socket first.
    void unplug() {
        resume();
        if (process_.started()) process_.stop(false, SIGTERM);
    }
    // Stops the process where it is (a hung instrument) and lets it go on.
    // The stop has taken effect on every thread when pause returns true.
    bool pause() {
        return process_.signal(SIGSTOP) && waitUntil([&] { return processStopped(process_.pid()); }, 10s);
    }
    bool resume() { return process_.signal(SIGCONT); }
    const std::string& socketPath() const { return socket_; }
    // Ends it at once, in the middle of whatever it does.
    void kill() {
        if (process_.started()) process_.stop(false, SIGKILL);
        ::unlink(socket_.c_str());
    }

private:
    std::string socket_;
    ChildProcess process_;
    bool started_ = false;
};

// A text-protocol client that has read the greeting.
inline std::unique_ptr<TestClient> greetedClient(uint16_t port) {
    auto client = std::make_unique<TestClient>(port);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->waitFor("\r\n")) << client->received();
    client->clear();
    return client;
}

// A client that has read the greeting, switched to the binary protocol and
// read its hello.
inline std::unique_ptr<TestClient> binaryClient(uint16_t port) {
    std::unique_ptr<TestClient> client = greetedClient(port);
    EXPECT_TRUE(client->send("proto bin\n"));
    EXPECT_TRUE(waitUntil([&] {
        client->waitFor("\x01 never", std::chrono::milliseconds(5));
        return client->received().size() >= wire::kHelloSize;
    }, std::chrono::seconds(10))) << "no binary hello";
    client->clear();
    return client;
}

// Sends command lines and waits until the session has carried them out: it
// answers the "pwd" sent behind them only after them.
inline bool carryOut(TestClient& client, const std::string& lines) {
    client.clear();
    return client.send(lines + "pwd\n") && client.waitFor("\n");
}

// Sends a command and returns what arrives until `expected` has arrived and
// the connection has then been quiet for a moment.
inline std::string ask(TestClient& client, const std::string& command, const std::string& expected) {
    client.clear();
    EXPECT_TRUE(client.send(command));
    EXPECT_TRUE(client.waitFor(expected)) << command << " got: " << client.received();
    client.waitFor("\x01 nothing more", 60ms);
    return client.received();
}

// The console time, in seconds of the day, of the first line of `log` that
// holds `text` ("HH:MM.SS.ffffff [thread] ..." each line); NaN when none
// does. What the server did is timed by its own lines: a test that reads them
// later, held up by a busy machine, does not stretch or shrink it.
inline double consoleTimeOf(const std::string& log, const std::string& text) {
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return std::nan("");
    const std::size_t begin = log.rfind('\n', at);
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(log.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%d:%d.%lf", &hours, &minutes,
                    &seconds) != 3)
        return std::nan("");
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Seconds from the first line of `log` holding `fromText` to the first one
// holding `toText`, across midnight too.
inline double consoleSecondsBetween(const std::string& log, const std::string& fromText, const std::string& toText) {
    const double from = consoleTimeOf(log, fromText), to = consoleTimeOf(log, toText);
    return to >= from ? to - from : to + 86400.0 - from;
}

inline std::string addLine(uint32_t serial) { return "/QV/TREES: add DEV" + std::to_string(serial) + "\r\n"; }
inline std::string removeLine(uint32_t serial) { return "/QV/TREES: remove DEV" + std::to_string(serial) + "\r\n"; }

// How long an instrument with its design running takes on `server`, now,
// from being plugged in to being announced to `trees` (subscribed to
// /QV/TREES); it is pulled out again before this returns. The yardstick of a
// test that bounds how soon an instrument is listed when something could
// hold it up: a busy machine slows the yardstick and the instrument alike.
inline std::chrono::milliseconds timeToAnnounce(const ServerProcess& server, TestClient& trees, uint32_t serial) {
    const auto plugged = std::chrono::steady_clock::now();
    Simulator instrument(server.instrumentDirectory(), server.workDirectory(), serial, {"--running"});
    EXPECT_TRUE(instrument.plugged()) << "the yardstick's lq3sim " << serial << " did not plug in";
    EXPECT_TRUE(trees.waitFor(addLine(serial), 30s)) << trees.received();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - plugged);
    instrument.unplug();
    EXPECT_TRUE(trees.waitFor(removeLine(serial), 15s)) << trees.received();
    return took;
}

// The bound on how soon an instrument is listed once nothing holds it up:
// `waits` that its way has on purpose (the looks at knocks, on the server's
// ticks), and four times the `yardstick` of the same work beside it (what
// else the test puts into the folder shares the machine with it); never below
// `floor`, what a machine that is not busy allows.
inline std::chrono::milliseconds listedWithin(std::chrono::milliseconds yardstick, std::chrono::milliseconds waits,
                                              std::chrono::milliseconds floor) {
    return std::max(floor, waits + 4 * yardstick);
}

// The server for a whole test suite, a client subscribed to its tree changes
// and a second one for listings.
class DeviceServerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<ServerProcess>(); }
    static void TearDownTestSuite() {
        if (server_ && server_->running()) {
            EXPECT_EQ(server_->stop(), 0) << "qvServer did not end in order:\n" << output();
        }
        server_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(server_ && server_->running()) << "qvServer did not start (QV_BUILD_DIR=" << buildDirectory()
                                                   << ")";
        trees_ = greetedClient(server_->port());
        EXPECT_EQ(ask(*trees_, "subs /qv/trees\npwd\n", "\n"), "\n");
        trees_->clear();
        probe_ = greetedClient(server_->port());
        outputMark_ = output().size();
    }

    std::unique_ptr<Simulator> plug(uint32_t serial, std::vector<std::string> options = {}) {
        auto simulator = std::make_unique<Simulator>(server_->instrumentDirectory(), server_->workDirectory(),
                                                     serial, std::move(options));
        EXPECT_TRUE(simulator->plugged()) << "lq3sim " << serial << " did not plug in";
        return simulator;
    }

    // The server's console output, whole or since this test began.
    static std::string output() { return fileText(server_->workDirectory() + "/server.out"); }
    std::string outputOfTest() const {
        const std::string all = output();
        return all.size() > outputMark_ ? all.substr(outputMark_) : std::string();
    }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        return waitUntil([&] { return outputOfTest().find(text) != std::string::npos; }, timeout);
    }

    // Empty when the set-up failed before its client was made (a tear-down then finds nothing listed).
    std::string roots() { return probe_ ? ask(*probe_, "ls /\n", "QV\n") : std::string(); }
    bool listed(uint32_t serial) { return roots().find("DEV" + std::to_string(serial) + "\n") != std::string::npos; }

    static inline std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<TestClient> trees_;
    std::unique_ptr<TestClient> probe_;
    std::size_t outputMark_ = 0;
};

}  // namespace test
}  // namespace tarnix
