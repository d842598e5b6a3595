/*
 * Encodes and checks the fixed 12-byte frame headers of the socket protocol (a type byte, three
 * zero bytes, then tag and payload length as little-endian words at offsets 4 and 8), and moves
 * whole buffers over a stream socket, retrying on EINTR and partial transfers.
 */
#include "platform/usb/WireProtocol.h"

#include "platform/endian/ByteOrder.h"
#include "platform/usb/DriverCodes.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace tarnix {
namespace platform {
namespace usb {
namespace wire {

void encodeHeader(uint8_t* out, const FrameHeader& header) {
    out[0] = header.type;
    out[1] = 0;
    out[2] = 0;
    out[3] = 0;
    le::put32(out + 4, header.tag);
    le::put32(out + 8, header.length);
}

FrameHeader decodeHeader(const uint8_t* in) {
    FrameHeader header;
    header.type = in[0];
    header.tag = le::get32(in + 4);
    header.length = le::get32(in + 8);
    return header;
}

bool isAnswerHeader(const uint8_t* bytes, const FrameHeader& frame) {
    // The padding must be zero and every answer carries at least its 4-byte status word; the
    // length cap depends on the type: a control answer is the status plus up to kControlAnswerSize
    // bytes, an OUT answer the status plus the accepted count (8).
    if (bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0 || frame.length < 4) return false;
    switch (frame.type) {
    case kControlDone:
        return frame.length <= 4 + kControlAnswerSize;
    case kOutDone:
        return frame.length <= 8;
    case kInDone:
        return frame.length <= kMaxPayload;
    default:
        return false;
    }
}

bool sendAll(int fd, const void* first, std::size_t firstLength, const void* second, std::size_t secondLength,
             const void* third, std::size_t thirdLength) {
    iovec pieces[3] = {{const_cast<void*>(first), firstLength},
                       {const_cast<void*>(second), secondLength},
                       {const_cast<void*>(third), thirdLength}};
    int index = 0;
    const int count = 3;
    while (index < count) {
        // Empty pieces are stepped past, so sendmsg only sees pieces still due.
        if (pieces[index].iov_len == 0) {
            ++index;
            continue;
        }
        msghdr message{};
        message.msg_iov = pieces + index;
        message.msg_iovlen = static_cast<std::size_t>(count - index);
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::size_t left = static_cast<std::size_t>(sent);
        // Steps past the pieces sent in full and moves into the next one: header 12, prefix 4 and
        // body 100 with 20 sent leave the body 4 bytes in, with 96 due.
        while (index < count && left >= pieces[index].iov_len) {
            left -= pieces[index].iov_len;
            ++index;
        }
        if (index < count) {
            pieces[index].iov_base = static_cast<uint8_t*>(pieces[index].iov_base) + left;
            pieces[index].iov_len -= left;
        }
    }
    return true;
}

bool recvAll(int fd, void* data, std::size_t length) {
    uint8_t* cursor = static_cast<uint8_t*>(data);
    while (length > 0) {
        const ssize_t got = ::recv(fd, cursor, length, 0);
        // The peer closed before length bytes came: false, with what was read left in data.
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        cursor += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace wire
}  // namespace usb
}  // namespace platform
}  // namespace tarnix
