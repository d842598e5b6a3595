#include "SimConnection.h"

#include "platform/usb/WireProtocol.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarnix {
namespace sim {

namespace wire = platform::usb::wire;

SimConnection::SimConnection(int fd) : fd_(fd) {
    timeval limit{5, 0};  // a host that stops reading must not hold the instrument for ever
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

SimConnection::~SimConnection() { ::close(fd_); }

void SimConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool SimConnection::requestWaiting() const {
    if (inputHeld_) return true;
    // A host gone shows as readable too: nothing more is worth building for it.
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
}

void SimConnection::answer(uint8_t type, uint32_t tag, uint32_t status, const uint8_t* data, std::size_t length) {
    std::vector<uint8_t> frame = spareFrame();
    frame.resize(wire::kHeaderSize + 4 + length);
    wire::encodeHeader(frame.data(), wire::FrameHeader{type, tag, static_cast<uint32_t>(length + 4)});
    for (int i = 0; i < 4; ++i) frame[wire::kHeaderSize + i] = uint8_t(status >> (8 * i));
    if (length) std::copy(data, data + length, frame.begin() + wire::kHeaderSize + 4);
    // Only a read's data waits for the data before it.
    const bool pipeData = type == wire::kInDone && length != 0;
    std::lock_guard<std::mutex> lock(mutex_);
    (pipeData ? inTurn_ : first_).push_back(std::move(frame));
}

std::vector<uint8_t> SimConnection::spareFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<uint8_t> frame = std::move(spare_.back());
    spare_.pop_back();
    frame.clear();
    return frame;
}

void SimConnection::send() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sending_) return;
    sending_ = true;
    while (waiting()) {
        std::deque<std::vector<uint8_t>>& queue = first_.empty() ? inTurn_ : first_;
        std::vector<uint8_t> frame = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        // A host that has gone takes nothing more: each answer is dropped
        // as its send fails.
        wire::sendAll(fd_, frame.data(), frame.size());
        lock.lock();
        if (spare_.size() < kSpareFrames) spare_.push_back(std::move(frame));
    }
    sending_ = false;
}

}  // namespace sim
}  // namespace tarnix
