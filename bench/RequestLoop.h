#pragma once
// A client that sets a value and reads it back, one request at a time, in a
// loop on a thread of its own, for benchmarks that run beside it: every set
// must be answered with the value set, and the get after it must return that
// value. The slowest answer of each kind tells how near the instrument came to
// the server's time-outs. A request that fails (no answer within 5 s, a wrong or broken answer,
// a closed connection) is counted, the first few with their time of day (for
// the server's log), and the client connects anew: what the failed request
// left on the connection would be taken for the next one's answer.
#include "ProcessSupport.h"
#include "RequestClients.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace tarnix {
namespace bench {

class RequestLoop {
public:
    struct Counts {
        uint64_t asked = 0;
        uint64_t failed = 0;
        std::vector<std::string> firstFailures;  // "HH:MM.SS.mmm why"
        double slowestSetMs = 0;
        double slowestGetMs = 0;
    };

    // Sets `path` to each of `values` in turn (at least two, so that every set
    // is a change), reading it back after each.
    RequestLoop(uint16_t port, std::string path, std::vector<double> values)
        : port_(port), path_(std::move(path)), values_(std::move(values)), thread_([this] { run(); }) {}
    ~RequestLoop() { stop(); }
    RequestLoop(const RequestLoop&) = delete;
    RequestLoop& operator=(const RequestLoop&) = delete;

    // Ends the loop after the request on its way.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Counts counts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    static constexpr std::size_t kFailuresKept = 8;
    // A server that refuses or drops the connection is not asked again at once:
    // the loop would spin on it.
    static constexpr std::chrono::milliseconds kReconnectPause{100};

    void run() {
        std::unique_ptr<Connection> connection;
        for (uint32_t n = 0; !stopping_; ++n) {
            if (!connection) {
                connection = std::make_unique<Connection>(port_);
                if (!connection->connected() || !switchToBinary(*connection)) {
                    connection.reset();
                    failed("could not connect");
                    std::this_thread::sleep_for(kReconnectPause);
                    continue;
                }
            }
            const double wanted = values_[n % values_.size()];
            const uint16_t setId = uint16_t(2 * n % 65534 + 1);
            std::string why;
            double value = 0;
            double setMs = 0, getMs = 0;
            try {
                const auto asked = Clock::now();
                const bool setAnswered = askBinary(*connection, path_, setId, &wanted, value);
                const auto set = Clock::now();
                setMs = std::chrono::duration<double, std::milli>(set - asked).count();
                if (!setAnswered)
                    why = "no answer to the set to " + std::to_string(wanted);
                else if (!askBinary(*connection, path_, uint16_t(setId + 1), nullptr, value))
                    why = "no answer to the get after the set to " + std::to_string(wanted);
                else if (!isValueSet(value, wanted))
                    why = path_ + " read back " + std::to_string(value) + " after the set to " + std::to_string(wanted);
                getMs = std::chrono::duration<double, std::milli>(Clock::now() - set).count();
            } catch (const BadAnswer& bad) {
                why = bad.what();
            }
            if (why.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                counts_.asked += 2;
                counts_.slowestSetMs = std::max(counts_.slowestSetMs, setMs);
                counts_.slowestGetMs = std::max(counts_.slowestGetMs, getMs);
                continue;
            }
            connection.reset();
            failed(why);
        }
    }

    void failed(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.asked;
        ++counts_.failed;
        if (counts_.firstFailures.size() < kFailuresKept) counts_.firstFailures.push_back(timeOfDay() + " " + why);
    }

    // Now as the server's log writes its time stamps ("HH:MM.SS", local time), to the millisecond.
    static std::string timeOfDay() {
        timeval now{};
        ::gettimeofday(&now, nullptr);
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d.%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                      long(now.tv_usec / 1000));
        return text;
    }

    const uint16_t port_;
    const std::string path_;
    const std::vector<double> values_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Counts counts_;
    std::thread thread_;
};

}  // namespace bench
}  // namespace tarnix
