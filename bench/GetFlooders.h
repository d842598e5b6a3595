#pragma once
// Clients that flood an instrument with pipelined binary gets, for benchmarks
// that measure something beside such a crowd: each keeps `window` gets
// outstanding, sends them `batch` to a write, and checks every answer (count
// 1, then the value, in the order asked). A flooder runs on a thread or in a
// process of its own, as separate client programs do; either way it tells
// its answers and its failure in memory shared with the benchmark.
#include "ProcessSupport.h"
#include "RequestClients.h"
#include "platform/endian/ByteOrder.h"
#include "wire/BinaryWire.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnix {
namespace bench {

// How a flooder asks.
struct FloodOptions {
    uint32_t window = 2000;
    uint32_t batch = 1000;
    // In a process of its own, not on a thread of this one.
    bool processes = false;
};

// Sequence ids of the n-th request of a client: 1 ... 65535, then again.
inline uint16_t sequenceOf(uint64_t n) { return uint16_t(n % 65535 + 1); }

// What a client asks: the path of its gets, and the path and type of the
// value events that answer them.
struct Asked {
    std::string path;
    std::string eventPath;
    uint16_t eventType = wire::EVENT_DOUBLE;
};

// The gets of oscillator 0's frequency of instrument `serial`.
inline Asked oscillatorFrequency(uint32_t serial) {
    const std::string path = "/dev" + std::to_string(serial) + "/oscs/0/freq";
    return Asked{path, upper(path), wire::EVENT_DOUBLE};
}

// The answers of one client's gets, in the order asked: a count reply of 1,
// and the value event, for each. Counts and values of different requests
// interleave; each kind keeps the order of the requests.
class AnswerReader {
public:
    explicit AnswerReader(Asked asked) : asked_(std::move(asked)) {}
    std::string request(uint16_t sequenceId) const { return binaryGetRequest(asked_.path, sequenceId); }

    // Takes the whole messages at the front of `bytes`; false (with `error`)
    // on anything that is not the next expected answer.
    bool take(std::string& bytes, std::string& error) {
        size_t at = 0;
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        while (bytes.size() - at >= wire::kHeaderSize) {
            const wire::BinaryMessageHeader header = wire::decodeHeader(p + at);
            if (header.totalLength < wire::kHeaderSize || header.totalLength > 4096)
                return fail(error, "a message of " + std::to_string(header.totalLength) + " bytes");
            if (bytes.size() - at < header.totalLength) break;
            if (header.type == wire::MSG_GET_VALUE_REPLY) {
                if (header.totalLength != wire::kCountReplySize || le::get32(p + at + wire::kReplyCountAt) != 1)
                    return fail(error, "a count reply that is not 1");
                if (counts_ >= askedCount_) return fail(error, "a count reply for nothing asked");
                if (header.sequenceId != sequenceOf(counts_))
                    return fail(error, "count reply " + std::to_string(header.sequenceId) + " out of order");
                ++counts_;
            } else if (header.type == wire::MSG_VALUE_EVENT) {
                wire::ValueEventView event;
                if (!wire::decodeValueEvent(p + at, header.totalLength, event) ||
                    std::string(event.path.text, event.path.length) != asked_.eventPath ||
                    event.dataType != asked_.eventType || event.dataLength != wire::kNumberSize)
                    return fail(error, "a value event that is not " + asked_.eventPath);
                if (values_ >= counts_) return fail(error, "a value ahead of its count");
                if (event.sequenceId != sequenceOf(values_))
                    return fail(error, "value " + std::to_string(event.sequenceId) + " out of order");
                ++values_;
            } else {
                return fail(error, "message type " + std::to_string(header.type));
            }
            at += header.totalLength;
        }
        bytes.erase(0, at);
        return true;
    }

    void asked(uint64_t n) { askedCount_ += n; }
    uint64_t askedSoFar() const { return askedCount_; }
    uint64_t values() const { return values_; }

private:
    static bool fail(std::string& error, const std::string& what) {
        error = "unexpected answer: " + what;
        return false;
    }
    Asked asked_;
    uint64_t askedCount_ = 0;
    uint64_t counts_ = 0;
    uint64_t values_ = 0;
};

// A binary-protocol connection on the loopback address that has read the
// hello; -1 when it could not be made.
inline int binaryConnection(uint16_t port) {
    Connection connection(port);
    return connection.connected() && switchToBinary(connection) ? ::dup(connection.fd()) : -1;
}

// What a flooder tells the bench, in memory shared with it: a flooder in a
// process of its own writes it as one on a thread does.
struct FloodState {
    std::atomic<uint64_t> answers{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    char error[160] = {};
};

// One flooding client, on a thread or in a process of its own: keeps
// `window` gets outstanding, sending `batch` of them in one write whenever
// that many have been answered.
class Flooder {
public:
    Flooder(uint16_t port, const FloodOptions& options, const Asked& asked)
        : fd_(binaryConnection(port)), options_(options), asked_(asked) {
        void* shared = ::mmap(nullptr, sizeof(FloodState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (fd_ < 0 || shared == MAP_FAILED) return;
        state_ = new (shared) FloodState;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        if (!options.processes) {
            thread_ = std::thread([this] { run(); });
            return;
        }
        // Forked only while the bench runs no other thread: the child copies
        // the calling thread alone, and a lock that another one held (the
        // memory allocator's) would stay held in it for good.
        if (threadCount(::getpid()) != 1) {
            setError("not forked: the bench runs other threads");
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            run();
            ::_exit(0);
        }
    }
    ~Flooder() {
        if (state_) state_->stop.store(true);
        if (thread_.joinable()) thread_.join();
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
        if (state_) {
            state_->~FloodState();
            ::munmap(state_, sizeof(FloodState));
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    bool connected() const { return state_ && (!options_.processes || child_ > 0); }
    uint64_t answers() const { return state_->answers.load(); }
    // Why it failed ("" while it runs well): a wrong answer, a lost
    // connection, or a process of its own that ended before it was stopped.
    std::string error() {
        if (!state_) return "not connected";
        int status = 0;
        if (!state_->failed.load() && child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            setError("its process ended before it was stopped (wait status " + std::to_string(status) + ")");
        }
        return state_->failed.load() ? std::string(state_->error) : std::string();
    }

private:
    void run() {
        std::string out;
        std::string in;
        AnswerReader reader(asked_);
        const auto ask = [&](uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) out += reader.request(sequenceOf(reader.askedSoFar() + i));
            reader.asked(n);
        };
        ask(options_.window);
        while (!state_->stop.load()) {
            if (reader.askedSoFar() - reader.values() <= options_.window - options_.batch) ask(options_.batch);
            pollfd p{fd_, short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, 50) < 0) return setError("poll failed");
            if (p.revents & (POLLERR | POLLHUP)) return setError("the server closed the connection");
            if (p.revents & POLLOUT) {
                const ssize_t sent = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN) return setError("send failed");
                if (sent > 0) out.erase(0, size_t(sent));
            }
            if (p.revents & POLLIN) {
                char chunk[65536];
                const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                if (n == 0) return setError("the server closed the connection");
                if (n < 0 && errno != EAGAIN) return setError("receive failed");
                if (n > 0) in.append(chunk, size_t(n));
                std::string error;
                if (!reader.take(in, error)) return setError(error);
                state_->answers.store(reader.values());
            }
        }
    }
    void setError(const std::string& error) {
        std::snprintf(state_->error, sizeof state_->error, "%s", error.c_str());
        state_->failed.store(true);
    }

    const int fd_;
    const FloodOptions options_;
    const Asked asked_;
    FloodState* state_ = nullptr;
    std::thread thread_;
    pid_t child_ = -1;
};

}  // namespace bench
}  // namespace tarnix
