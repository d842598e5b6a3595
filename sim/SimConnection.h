#pragma once
#include "SimInstrument.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnix {
namespace sim {

// One host connection: frames in on the serving thread, answers out from
// whichever thread the instrument answers on.
//
// A USB instrument answers its control endpoint, and completes a bulk OUT
// transfer or a cancelled IN, whatever its IN pipe carries meanwhile; over
// one socket the answers take turns. So every answer but the IN pipe's data
// (a control answer, an OUT done, a cancelled read's end) goes ahead of the
// data still waiting to be sent, in the order it was made, and waits for no
// more than the answer being sent. The IN pipe's data keeps its order and
// every answer stays whole. Answers are queued while the instrument is held
// and sent once it is let go, by one thread at a time: one that finds another
// sending leaves its answers to it.
class SimConnection : public HostLink, public std::enable_shared_from_this<SimConnection> {
public:
    explicit SimConnection(int fd);
    ~SimConnection() override;
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;

    void answer(uint8_t type, uint32_t tag, uint32_t status, const uint8_t* data, std::size_t length) override;
    void send() override;
    bool requestWaiting() const override;

    int fd() const { return fd_; }
    void shutdown();
    // Told by the serving thread before each frame it hands on: whether it
    // has read bytes of the next one already.
    void setInputHeld(bool held) { inputHeld_ = held; }

private:
    bool waiting() const { return !first_.empty() || !inTurn_.empty(); }
    // An answer sent leaves its room to the next ones: a read's answer is
    // up to half a megabyte, and memory given back to the system and taken
    // again for every answer stalled the instrument's threads on a busy
    // machine for hundreds of milliseconds.
    std::vector<uint8_t> spareFrame();
    static constexpr std::size_t kSpareFrames = 4;

    int fd_;
    std::atomic<bool> inputHeld_{false};
    std::mutex mutex_;
    // The answers that go first, then the IN pipe's data in its order.
    std::deque<std::vector<uint8_t>> first_;
    std::deque<std::vector<uint8_t>> inTurn_;
    std::vector<std::vector<uint8_t>> spare_;
    // A thread is sending; the socket is its until nothing waits.
    bool sending_ = false;
};

}  // namespace sim
}  // namespace tarnix
