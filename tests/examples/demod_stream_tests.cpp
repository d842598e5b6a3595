// The example client demod_stream against the qvServer program with a
// simulated instrument: it streams a demodulator for a second at the rate it
// set without gaps, and where it cannot, it says why in the client library's
// words.
#include "server/DeviceE2ESupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

struct ExampleRun {
    int exitCode = -1;
    std::string output;  // standard output and error
};

ExampleRun runExample(const std::string& workDirectory, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), test::buildDirectory() + "/examples/demod_stream");
    const std::string outputFile = workDirectory + "/demod_stream.out";
    test::ChildProcess program;
    EXPECT_TRUE(program.start(arguments, {}, outputFile));
    // Closing its input does not end it: this waits for it to end by itself
    // (it is killed, and the test fails, after 10 s).
    const int status = program.stop(false);
    ExampleRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = test::fileText(outputFile);
    return run;
}

class DemodStreamExample : public test::DeviceServerFixture {};

TEST_F(DemodStreamExample, StreamsADemodulatorForASecondAtTheRateItSetWithoutGaps) {
    constexpr uint32_t serial = 3601;
    auto simulator = plug(serial);
    ASSERT_TRUE(trees_->waitFor(test::addLine(serial), 30s)) << trees_->received();

    const ExampleRun run = runExample(server_->workDirectory(), {std::to_string(server_->port())});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::smatch set, measured;
    // 1800 samples per second asked for; the nearest rate the instrument makes.
    ASSERT_TRUE(std::regex_search(run.output, set,
                                  std::regex("^DEV3601 demodulator 0: rate set to ([0-9.]+) samples/s\n")))
        << run.output;
    EXPECT_EQ(set[1], "1798.93");
    ASSERT_TRUE(std::regex_search(
        run.output, measured,
        std::regex("\nreceived [0-9]+ samples over [0-9.]+ s of instrument time: ([0-9.]+) samples/s\nno gaps\n$")))
        << run.output;
    EXPECT_EQ(measured[1], set[1]);

    simulator->unplug();
    EXPECT_TRUE(trees_->waitFor(test::removeLine(serial), 30s)) << trees_->received();
}

TEST_F(DemodStreamExample, SaysWhatFailedInTheLibrarysWordsOrHowToCallIt) {
    // Also after an instrument of an earlier test has gone.
    ASSERT_TRUE(test::waitUntil([&] { return roots().find("DEV") == std::string::npos; }, 30s)) << roots();
    const std::string usage = "usage: demod_stream PORT\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;
    };
    const std::vector<Case> cases{
        {{}, 2, usage},
        {{"8005x"}, 2, usage},
        {{"65536"}, 2, usage},
        {{"1", "2"}, 2, usage},
        {{std::to_string(test::freePort())}, 1,
         "demod_stream: connecting to qvServer: Unable to connect socket (0x800A)\n"},
        {{std::to_string(server_->port())}, 1, "demod_stream: the server lists no instrument\n"}};
    for (const Case& c : cases) {
        const ExampleRun run = runExample(server_->workDirectory(), c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_EQ(run.output, c.output);
    }
}

}  // namespace
}  // namespace tarnix
