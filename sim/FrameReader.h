#pragma once
#include "platform/usb/WireProtocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnix {
namespace sim {

// The frames the host sends on one connection, taken as they come.
//
// The serving thread waits for input in poll, never asleep in recv: a thread
// asleep in recv on a Unix stream socket is woken whenever the host reads
// what this side sent (reading frees room to write, and the kernel wakes
// every sleeper of the socket for that), so each read of the instrument's
// answers would cost the host's reading thread a wake-up of this one, which
// a USB host never pays. poll sleeps through those and wakes for input only.
// What has arrived is taken in one read, several frames at a time.
class FrameReader {
public:
    explicit FrameReader(int fd);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Bytes read at once at most; a payload beyond is read into its place.
    static constexpr std::size_t kChunk = 64 * 1024;

    // The next whole frame; false once the host is gone (end of stream, a
    // failed read) or announced a payload beyond the protocol's limit.
    bool next(platform::usb::wire::FrameHeader& header, std::vector<uint8_t>& payload);
    // Whether bytes of the host's next frame have been read already.
    bool holdsInput() const { return buffered() != 0; }

private:
    std::size_t buffered() const { return end_ - begin_; }
    // Waits for input and appends what arrived to the buffer; false at the end.
    bool fill();
    // Waits for input and reads it into `out`; the bytes read, 0 at the end.
    std::size_t receive(uint8_t* out, std::size_t length);

    const int fd_;
    std::vector<uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace sim
}  // namespace tarnix
