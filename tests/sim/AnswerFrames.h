#pragma once
// The simulated instrument's answers as a host reads them off its socket.
#include "platform/endian/ByteOrder.h"
#include "platform/usb/WireProtocol.h"

#include <cstdint>
#include <vector>

namespace tarnix {
namespace test {

struct AnswerFrame {
    uint8_t type = 0;
    uint32_t tag = 0;
    uint32_t status = 0;
    std::vector<uint8_t> data;  // after the status word
};

// Reads one whole answer; false when the socket ends or fails first.
inline bool readAnswerFrame(int fd, AnswerFrame& out) {
    namespace wire = platform::usb::wire;
    uint8_t header[wire::kHeaderSize + 4];
    if (!wire::recvAll(fd, header, sizeof header)) return false;
    const wire::FrameHeader frame = wire::decodeHeader(header);
    out.type = frame.type;
    out.tag = frame.tag;
    out.status = le::get32(header + wire::kHeaderSize);
    out.data.assign(frame.length - 4, 0);
    return out.data.empty() || wire::recvAll(fd, out.data.data(), out.data.size());
}

}  // namespace test
}  // namespace tarnix
