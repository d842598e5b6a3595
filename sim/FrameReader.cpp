/*
 * Splits a socket's byte stream into frames through a kChunk-byte buffer, where begin_ and end_
 * mark the bytes not yet taken. next() fills the buffer until a header is held, copies whatever
 * part of the payload is already buffered, and then receives the rest straight into the payload.
 * fill() moves the unread bytes to the front only once the buffer's end is reached.
 */
#include "FrameReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace tarnix {
namespace sim {

namespace wire = platform::usb::wire;

FrameReader::FrameReader(int fd) : fd_(fd), buffer_(kChunk) {}

bool FrameReader::next(wire::FrameHeader& header, std::vector<uint8_t>& payload) {
    while (buffered() < wire::kHeaderSize)
        if (!fill()) return false;
    header = wire::decodeHeader(buffer_.data() + begin_);
    // An announced length above the limit ends reading before the header is consumed.
    if (header.length > wire::kMaxPayload) return false;
    begin_ += wire::kHeaderSize;
    payload.resize(header.length);
    const std::size_t copied = std::min<std::size_t>(buffered(), header.length);
    if (copied != 0) std::memcpy(payload.data(), buffer_.data() + begin_, copied);
    begin_ += copied;
    // The rest of the payload bypasses the buffer, so a payload larger than kChunk is still read
    // in whole.
    for (std::size_t have = copied; have < header.length;) {
        const std::size_t got = receive(payload.data() + have, header.length - have);
        if (got == 0) return false;
        have += got;
    }
    return true;
}

bool FrameReader::fill() {
    // An emptied buffer restarts at 0, so the next receive can use the whole chunk.
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    const std::size_t got = receive(buffer_.data() + end_, buffer_.size() - end_);
    end_ += got;
    return got != 0;
}

std::size_t FrameReader::receive(uint8_t* out, std::size_t length) {
    for (;;) {
        pollfd watched{fd_, POLLIN, 0};
        // A timeout of -1 waits without limit. A poll interrupted by a signal is retried.
        if (::poll(&watched, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        // MSG_DONTWAIT keeps a spurious wake-up from blocking in recv. EAGAIN then goes back to
        // poll.
        const ssize_t got = ::recv(fd_, out, length, MSG_DONTWAIT);
        if (got > 0) return std::size_t(got);
        // recv returning 0 means the host closed the stream.
        if (got == 0) return 0;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    }
}

}  // namespace sim
}  // namespace tarnix
