/*
 * Pins the byte layout of the binary wire format through its encode and decode pairs: the hello
 * block, the message header, request bodies, value events, sample records and tree-change records,
 * all read back little-endian with the le helpers. Each test encodes known values, checks the
 * bytes at fixed offsets and decodes them back. Truncated lengths are fed in to show that the
 * decoders refuse them. The error-reply table is checked to map both ways.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/BinaryWire.h"

namespace wire = tarnix::wire;
namespace le = tarnix::le;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BinaryWire, HelloIsExactlyItsEighteenBytes) {
    Bytes hello(wire::kHelloSize);
    wire::encodeHello(hello.data(), wire::Hello{12, 8, 17045});
    // The three version numbers are 16-bit little-endian fields in the last six bytes: major 12 at
    // offset 12 as 0x0C, minor 8 at 14, and revision 17045, which is 0x4295, at 16 as 0x95 then
    // 0x42.
    EXPECT_EQ(hello, (Bytes{0x01, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0x08, 0, 0x95, 0x42}));
    wire::Hello back = wire::decodeHello(hello.data());
    EXPECT_EQ(back.major, 12);
    EXPECT_EQ(back.minor, 8);
    EXPECT_EQ(back.revision, 17045);
}

TEST(BinaryWire, HeaderRoundTripWritesReservedZeros) {
    // The buffer is filled with 0xFF first, so the test proves the encoder writes the two trailing
    // reserved bytes as zero instead of leaving them as they were.
    Bytes h(wire::kHeaderSize, 0xFF);
    wire::encodeHeader(h.data(), wire::MSG_SET_BYTES_ALT, 0x01020304, 0xBEEF);
    // The 32-bit total length 0x01020304 lands at offset 4 low byte first, as 4, 3, 2, 1. The
    // 16-bit sequence id 0xBEEF lands at offset 8 as 0xEF, 0xBE.
    EXPECT_EQ(h, (Bytes{21, 0, 0, 0, 4, 3, 2, 1, 0xEF, 0xBE, 0, 0}));
    wire::BinaryMessageHeader d = wire::decodeHeader(h.data());
    EXPECT_EQ(d.type, wire::MSG_SET_BYTES_ALT);
    EXPECT_EQ(d.totalLength, 0x01020304u);
    EXPECT_EQ(d.sequenceId, 0xBEEF);
}

TEST(BinaryWire, ErrorReplyCodesAndTheirStatusesAreOneTable) {
    // Every row must survive both lookups, so no two statuses share a code and no code maps back
    // to a different status.
    for (const wire::ErrorReplyRow& row : wire::kErrorReplyTable) {
        EXPECT_EQ(wire::errorReplyCode(row.status), row.code);
        EXPECT_EQ(wire::errorReplyStatus(row.code), row.status);
    }
    // A value refused, and any other failure, is a command that failed.
    EXPECT_EQ(wire::errorReplyCode(QV_VALUE_REFUSED), wire::ERROR_COMMAND_FAILED);
    EXPECT_EQ(wire::errorReplyCode(QV_BUFFER_TOO_SMALL), wire::ERROR_COMMAND_FAILED);
    EXPECT_EQ(wire::errorReplyStatus(9), uint32_t(QV_COMMAND_INTERNAL));
}

TEST(BinaryWire, RequestBodiesRoundTripAndShortBodiesAreRefused) {
    const std::string path = "/dev1234/demods/0/rate";
    const uint16_t n = uint16_t(path.size());
    Bytes body(wire::setBytesBodySize(n, 3));
    const uint8_t payload[3] = {7, 8, 9};
    // The encoder's return value must equal setBytesBodySize for the same path and payload
    // lengths, so the sizing and the layout agree.
    ASSERT_EQ(wire::encodeSetBytesBody(body.data(), path.data(), n, payload, 3), body.size());
    wire::PathView p;
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(wire::decodeSetBytesBody(body.data(), uint32_t(body.size()), p, bytes, count));
    EXPECT_EQ(std::string(p.text, p.length), path);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(bytes[2], 9);
    // Every cut short of the whole body is refused.
    for (uint32_t len = 0; len < body.size(); ++len) {
        EXPECT_FALSE(wire::decodeSetBytesBody(body.data(), len, p, bytes, count)) << len;
    }
    Bytes list(wire::listNodesBodySize(n));
    wire::encodeListNodesBody(list.data(), path.data(), n, wire::LIST_RECURSIVE | wire::LIST_ABSOLUTE_PATH);
    uint32_t flags = 0;
    ASSERT_TRUE(wire::decodeListNodesBody(list.data(), uint32_t(list.size()), p, flags));
    // LIST_RECURSIVE and LIST_ABSOLUTE_PATH together read back as 3.
    EXPECT_EQ(flags, 3u);
    EXPECT_FALSE(wire::decodeListNodesBody(list.data(), uint32_t(list.size() - 1), p, flags));
    // A one-byte buffer is too short for a path field, so it is refused.
    EXPECT_FALSE(wire::decodePathField(list.data(), 1, p));
}

TEST(BinaryWire, ValueEventLayoutAndStreamCounts) {
    const std::string path = "/DEV1234/DEMODS/0/SAMPLE";
    Bytes data(640, 0);
    // 640 bytes of demod samples give 10 records, so each record is 64 bytes, the layout checked
    // in the sample-record test.
    const uint32_t count = wire::streamEventCount(wire::EVENT_DEMODSAMPLE, uint32_t(data.size()));
    EXPECT_EQ(count, 10u);
    Bytes ev(wire::valueEventSize(uint16_t(path.size()), uint32_t(data.size())));
    uint8_t* at = wire::encodeValueEventHead(ev.data(), 0, wire::EVENT_DEMODSAMPLE, count, path.data(),
                                             uint16_t(path.size()), uint32_t(data.size()));
    // The 12-byte header comes first. The type sits at 12, the count at 14 and the path length at
    // 18, so the path starts at 20 and the returned pointer is where the data goes.
    EXPECT_EQ(at, ev.data() + 20 + path.size());
    EXPECT_EQ(le::get16(ev.data() + 12), wire::EVENT_DEMODSAMPLE);
    EXPECT_EQ(le::get32(ev.data() + 14), 10u);
    EXPECT_EQ(le::get16(ev.data() + 18), path.size());
    wire::ValueEventView v;
    ASSERT_TRUE(wire::decodeValueEvent(ev.data(), uint32_t(ev.size()), v));
    EXPECT_EQ(v.dataLength, 640u);
    EXPECT_TRUE(wire::eventDataConsistent(v.dataType, v.count, v.data, v.dataLength));
    // Eleven records would need 704 bytes, not 640, so this count and the data length disagree.
    EXPECT_FALSE(wire::eventDataConsistent(v.dataType, 11, v.data, v.dataLength));
    // A buffer one byte shorter than the length in the header is refused.
    EXPECT_FALSE(wire::decodeValueEvent(ev.data(), uint32_t(ev.size() - 1), v));  // length disagrees

    struct CountCase {
        uint16_t type;
        uint32_t bytes;
        uint32_t count;
    };
    // Each count is the byte total divided by one record's size: 8 bytes per double or integer, 24
    // per aux-in sample and 16 per DIO sample. The scope block of 1048 bytes and the byte array of
    // 9 bytes each count as one.
    for (auto c : {CountCase{wire::EVENT_DOUBLE, 24, 3}, CountCase{wire::EVENT_INTEGER, 8, 1},
                   CountCase{wire::EVENT_AUXINSAMPLE, 48, 2}, CountCase{wire::EVENT_DIOSAMPLE, 160, 10},
                   CountCase{wire::EVENT_SCOPESAMPLE, 1048, 1}, CountCase{wire::EVENT_BYTEARRAY, 9, 1}}) {
        EXPECT_EQ(wire::streamEventCount(c.type, c.bytes), c.count) << c.type;
    }
}

TEST(BinaryWire, SampleRecordsHaveTheirFieldsAtTheirOffsets) {
    struct Demod {
        uint64_t timeStamp = 0x1122334455667788ull;
        double x = 1, y = 2, frequency = 3, phase = 4;
        uint32_t dioBits = 0xAABBCCDD, reserved = 0;
        double auxIn0 = 5, auxIn1 = 6;
    } in, out{};
    Bytes d(wire::kDemodSampleSize);
    wire::encodeDemodSample(d.data(), in);
    EXPECT_EQ(le::get64(d.data()), in.timeStamp);
    // The offsets follow the struct: timestamp 0, x 8, y 16, frequency 24, phase 32, DIO bits 40,
    // reserved 44, and the aux inputs at 48 and 56, for 64 bytes in all.
    EXPECT_EQ(le::getDouble(d.data() + 24), 3.0);  // frequency before phase
    EXPECT_EQ(le::getDouble(d.data() + 32), 4.0);
    EXPECT_EQ(le::get32(d.data() + 40), 0xAABBCCDDu);
    EXPECT_EQ(le::getDouble(d.data() + 56), 6.0);
    out.timeStamp = 0;
    wire::decodeDemodSample(d.data(), out);
    EXPECT_EQ(out.timeStamp, in.timeStamp);
    EXPECT_EQ(out.auxIn1, 6.0);

    // The record is filled with 0xFF first, so a 0 in its last byte can only have been written by
    // the encoder.
    Bytes t(wire::kTreeChangeSize, 0xFF);
    wire::encodeTreeChange(t.data(), wire::TREE_NEW, "DEV1234");
    EXPECT_EQ(wire::decodeTreeChangeCode(t.data()), wire::TREE_NEW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 4)), "DEV1234");
    EXPECT_EQ(t.back(), 0);
}

TEST(BinaryWire, ByteArrayStreamBlockLayout) {
    // Pieces of 3 and 2 bytes joined into one array: count, then the bytes.
    Bytes data = {5, 0, 0, 0, 0x61, 0x62, 0x63, 0x64, 0x65};
    // The array's 4-byte length of 5 plus the 5 bytes makes 9. One byte less breaks the match, and
    // 3 bytes cannot even hold the length.
    EXPECT_TRUE(wire::eventDataConsistent(wire::EVENT_BYTEARRAY, 1, data.data(), uint32_t(data.size())));
    EXPECT_FALSE(wire::eventDataConsistent(wire::EVENT_BYTEARRAY, 1, data.data(), uint32_t(data.size() - 1)));
    EXPECT_FALSE(wire::eventDataConsistent(wire::EVENT_BYTEARRAY, 1, data.data(), 3));
}

}  // namespace
