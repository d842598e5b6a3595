// The rate limit of log lines that outside input can repeat at will.
#include "core/LogRateLimit.h"

#include "core/LogCapture.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace tarnix {
namespace {

using logging::RateLimit;
using namespace std::chrono_literals;

// The most lines a site writes from `start` to now: a window's worth in each
// window begun meanwhile (a window begins with a line at least a window after
// the one before).
int mostLinesSince(RateLimit::Clock::time_point start) {
    const auto windows = (RateLimit::Clock::now() - start) / RateLimit::kWindow + 1;
    return int(windows * RateLimit::kLinesPerWindow);
}

TEST(LogRateLimitTest, AFewLinesAWindowThenOneCountOfTheSuppressed) {
    RateLimit limit("src/link/Site.cpp", 42);
    const RateLimit::Clock::time_point start{};
    uint64_t suppressed = 99;
    struct Step {
        RateLimit::Clock::duration at;
        int lines;             // made at that time
        int written;           // of them admitted
        uint64_t reportedFirst;  // suppressed count reported with the first admitted one
    };
    const Step steps[] = {
        {0ms, 1000, 5, 0},     // a flood: the first five pass
        {999ms, 10, 0, 0},     // still the same window
        {1000ms, 3, 3, 1005},  // the next window starts with the count
        {1500ms, 2, 2, 0},     // five in this window now
        {1700ms, 1, 0, 0},
        {5000ms, 1, 1, 1},     // a quiet spell: the one left over is reported late
    };
    for (const Step& step : steps) {
        int written = 0;
        for (int i = 0; i < step.lines; ++i) {
            if (!limit.admit(start + step.at, suppressed)) continue;
            if (written++ == 0) EXPECT_EQ(suppressed, step.reportedFirst) << "at " << step.at.count();
            else EXPECT_EQ(suppressed, 0u);
        }
        EXPECT_EQ(written, step.written) << "at " << step.at.count();
    }
    EXPECT_EQ(limit.suppressionText(1005), "Suppressed 1005 log lines from Site.cpp:42 (more than 5 a second).");
}

TEST(LogRateLimitTest, EachSiteHasItsOwnLimitAndSuppressedLinesAreNotFormatted) {
    test::LogCapture capture;
    const RateLimit::Clock::time_point start = RateLimit::Clock::now();
    int formatted = 0;
    const auto text = [&formatted](const char* t) {
        ++formatted;
        return t;
    };
    for (int i = 0; i < 2000; ++i) {
        QVLOG_LIMITED(logging::error) << text("first site");
        QVLOG_LIMITED(logging::warning) << text("second site");
        QVLOG(logging::error) << "unlimited";
    }
    const int most = mostLinesSince(start);
    const std::vector<std::string> messages = capture.messages();
    int first = 0, second = 0, unlimited = 0;
    for (const std::string& m : messages) {
        first += m == "first site";
        second += m == "second site";
        unlimited += m == "unlimited";
    }
    // Each site's first five lines are written, whatever the other site did
    // and however slowly a loaded machine ran the loop.
    const char* const turn[] = {"first site", "second site", "unlimited"};
    ASSERT_GE(messages.size(), 15u);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(messages[i], turn[i % 3]) << i;
    EXPECT_LE(first, most);
    EXPECT_LE(second, most);
    EXPECT_EQ(unlimited, 2000);
    EXPECT_EQ(formatted, first + second);
}

TEST(LogRateLimitTest, RecordsBelowTheThresholdAreNeitherCountedNorWritten) {
    const int saved = logging::logLevel();
    logging::setLogLevel(logging::error);
    RateLimit limit("Site.cpp", 1);
    for (int i = 0; i < 100; ++i) QVLOG_LIMITED_BY(limit, logging::debug) << "quiet";
    uint64_t suppressed = 99;
    EXPECT_TRUE(limit.admit(RateLimit::Clock::now(), suppressed));
    EXPECT_EQ(suppressed, 0u);
    logging::setLogLevel(saved);
}

TEST(LogRateLimitTest, ADumpOfSeveralLinesCountsAsOneLineOfItsSite) {
    test::LogCapture capture;
    const RateLimit::Clock::time_point start = RateLimit::Clock::now();
    int dumps = 0;
    for (int i = 0; i < 100; ++i) {
        if (!QV_LOG_ADMITTED(logging::debug)) continue;
        ++dumps;
        for (int line = 0; line < 3; ++line) QVLOG(logging::debug) << "dump line " << line;
    }
    EXPECT_GE(dumps, 5);
    EXPECT_LE(dumps, mostLinesSince(start));
    const auto messages = capture.messages();
    for (int line = 0; line < 3; ++line)
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "dump line " + std::to_string(line)), dumps);
}

TEST(LogRateLimitTest, ARestartForgetsTheWindowAndWhatItSuppressed) {
    RateLimit limit("Site.cpp", 9);
    const RateLimit::Clock::time_point now{};
    uint64_t suppressed = 0;
    for (int i = 0; i < 20; ++i) limit.admit(now, suppressed);
    EXPECT_FALSE(limit.admit(now, suppressed));
    RateLimit::restartAll();
    EXPECT_TRUE(limit.admit(now, suppressed));
    EXPECT_EQ(suppressed, 0u);
}

// A flood that ends leaves no admitted line to tell its count: the periodic
// report tells it once the window is over, the last one at the end tells
// what is left, and a site that is gone is not reported.
TEST(LogRateLimitTest, TheCountOfAFloodThatEndedIsToldOnceByTheReports) {
    test::LogCapture capture;
    const RateLimit::Clock::time_point start = RateLimit::Clock::now();
    const RateLimit::Sink sink{false, logging::warning};
    RateLimit ended("src/link/Ended.cpp", 7);
    RateLimit recent("src/link/Recent.cpp", 8);
    uint64_t suppressed = 0;
    for (int i = 0; i < 20; ++i) ended.admit(start, suppressed, sink);
    for (int i = 0; i < 9; ++i) recent.admit(start + 900ms, suppressed, sink);
    {
        RateLimit gone("src/link/Gone.cpp", 9);
        for (int i = 0; i < 9; ++i) gone.admit(start, suppressed, sink);
    }
    const auto told = [&](const std::string& file) {
        int lines = 0;
        for (const test::CapturedRecord& r : capture.records())
            if (r.message.find("from " + file) != std::string::npos) {
                ++lines;
                EXPECT_EQ(r.severity, int(logging::warning)) << r.message;
            }
        return lines;
    };
    RateLimit::reportSuppressed(start + 500ms);
    EXPECT_EQ(told("Ended.cpp"), 0);
    RateLimit::reportSuppressed(start + 1000ms);
    EXPECT_TRUE(capture.contains("Suppressed 15 log lines from Ended.cpp:7 (more than 5 a second)."));
    EXPECT_EQ(told("Recent.cpp"), 0);
    RateLimit::reportAllSuppressed();
    EXPECT_TRUE(capture.contains("Suppressed 4 log lines from Recent.cpp:8 (more than 5 a second)."));
    RateLimit::reportAllSuppressed();
    EXPECT_EQ(told("Ended.cpp"), 1);
    EXPECT_EQ(told("Recent.cpp"), 1);
    EXPECT_EQ(told("Gone.cpp"), 0);
    // Told by the report, the count is not told again by the site's next line.
    EXPECT_TRUE(ended.admit(start + 5s, suppressed, sink));
    EXPECT_EQ(suppressed, 0u);
}

// Threads flood two sites while another reports: every line is written once
// or counted once, whichever thread tells it.
TEST(LogRateLimitTest, LinesFloodedWhileReportsRunAreEachWrittenOrToldOnce) {
    test::LogCapture capture;
    const RateLimit::Clock::time_point start = RateLimit::Clock::now();
    RateLimit first("src/link/First.cpp", 1);
    RateLimit second("src/link/Second.cpp", 2);
    constexpr int kThreads = 4, kLines = 5000;
    std::atomic<int> written{0};
    std::atomic<bool> flooding{true};
    {
        test::JoinedThread reporter([&] {
            while (flooding.load()) RateLimit::reportSuppressed(start + 2s);
        });
        // On every way out the reporter stops before it is joined.
        const std::shared_ptr<void> flooded(nullptr, [&](void*) { flooding = false; });
        std::vector<test::JoinedThread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                uint64_t suppressed = 0;
                for (int i = 0; i < kLines; ++i) {
                    written += first.admit(start, suppressed);
                    written += second.admit(start, suppressed);
                }
            });
    }
    RateLimit::reportAllSuppressed();
    uint64_t told = 0;
    for (const std::string& m : capture.messages())
        if (m.find(" log lines from First.cpp:1 ") != std::string::npos ||
            m.find(" log lines from Second.cpp:2 ") != std::string::npos)
            told += std::stoull(m.substr(std::string("Suppressed ").size()));
    EXPECT_EQ(written.load(), 2 * int(RateLimit::kLinesPerWindow));
    EXPECT_EQ(told + uint64_t(written.load()), uint64_t(2 * kThreads * kLines));
}

TEST(LogRateLimitTest, ThreadsShareOneSiteBudget) {
    RateLimit limit("Site.cpp", 7);
    const RateLimit::Clock::time_point now{};
    std::atomic<int> written{0};
    {
        std::vector<test::JoinedThread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                uint64_t suppressed = 0;
                for (int i = 0; i < 1000; ++i) written += limit.admit(now, suppressed);
            });
    }
    EXPECT_EQ(written.load(), int(RateLimit::kLinesPerWindow));
    uint64_t suppressed = 0;
    EXPECT_TRUE(limit.admit(now + RateLimit::kWindow, suppressed));
    EXPECT_EQ(suppressed, 8000u - RateLimit::kLinesPerWindow);
}

}  // namespace
}  // namespace tarnix
