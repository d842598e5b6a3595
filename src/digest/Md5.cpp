/*
 * Computes the MD5 digest of a byte stream. update collects bytes into 64-byte blocks and passes
 * each full block to transform, which mixes it into the four-word state. finalize appends the
 * padding and the bit length through update, then writes the state out little-endian as the
 * digest. After finalize, update and finalize do nothing. of runs the whole sequence on one
 * buffer.
 */
#include "digest/Md5.h"

#include <algorithm>
#include <cstring>

namespace tarnix {
namespace {

constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n is never 0 here: every shift in kShift is between 4 and 23.
inline uint32_t rotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Little-endian regardless of the host's byte order.
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} { std::memset(buffer_, 0, sizeof buffer_); }

void Md5::transform(const uint8_t* block) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = loadLe32(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Each group of 16 steps has its own mixing function and its own order of message words. For
    // example, step 17 reads word (5*17+1)%16 = 6.
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four words rotate one place, and the freshly mixed value becomes b.
        const uint32_t next = d;
        d = c;
        c = b;
        b = b + rotateLeft(a + f + kSine[i] + words[g], kShift[i]);
        a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::update(const uint8_t* data, std::size_t length) {
    if (finalized_ || length == 0) return;
    // Bytes already buffered, taken from the count before this call. For example, 70 earlier bytes
    // give (560>>3)&63 = 6.
    std::size_t filled = (bitCount_[0] >> 3) & 63;
    // The 64-bit bit count is kept in two halves; a carry from the low half reaches the high half
    // here.
    const uint64_t bits = (uint64_t(bitCount_[1]) << 32 | bitCount_[0]) + uint64_t(length) * 8;
    bitCount_[0] = uint32_t(bits);
    bitCount_[1] = uint32_t(bits >> 32);
    if (filled > 0) {
        const std::size_t take = std::min<std::size_t>(64 - filled, length);
        std::memcpy(buffer_ + filled, data, take);
        data += take;
        length -= take;
        filled += take;
        // The block is still partial: keep it buffered.
        if (filled < 64) return;
        transform(buffer_);
    }
    for (; length >= 64; data += 64, length -= 64) transform(data);
    // The remainder, under 64 bytes, waits for the next call.
    std::memcpy(buffer_, data, length);
}

void Md5::finalize() {
    if (finalized_) return;
    // Captured before padding, because the update calls below increase the count.
    uint8_t lengthBytes[8];
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = uint8_t(bitCount_[0] >> (8 * i));
        lengthBytes[4 + i] = uint8_t(bitCount_[1] >> (8 * i));
    }
    const std::size_t filled = (bitCount_[0] >> 3) & 63;
    // Padding brings the length to 56 modulo 64, leaving room for the 8 length bytes. For example,
    // 60 buffered bytes get 60 padding bytes, then 8 length bytes, making 128 bytes, or two
    // blocks.
    const std::size_t padding = filled < 56 ? 56 - filled : 120 - filled;
    uint8_t pad[64] = {0x80};
    // Runs before finalized_ is set, since update ignores input after finalizing.
    update(pad, padding);
    update(lengthBytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest_[4 * i + j] = uint8_t(state_[i] >> (8 * j));
    std::memset(buffer_, 0, sizeof buffer_);
    finalized_ = true;
}

Md5::Digest Md5::of(const uint8_t* data, std::size_t length) {
    Md5 md5;
    md5.update(data, length);
    md5.finalize();
    return md5.digest();
}

}  // namespace tarnix
