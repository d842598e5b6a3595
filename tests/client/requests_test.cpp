/*
 * Tests the client's requests against a scripted fake server. Scripted builds the server around an
 * answer function, records each request and connects a client. Each test then calls an API
 * function, checks its status or output, and decodes the recorded request to check what was sent.
 * Parameter tables cover number conversion, reply-to-status mapping, byte copies and node
 * listings. Other tests cover sets answered by several nodes, size limits on paths and bodies, and
 * values delivered as poll events.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "ClientFixture.h"
#include "support/ThreadState.h"
#include "wire/BinaryWire.h"

using namespace clienttest;
namespace wire = tarnix::wire;
namespace le = tarnix::le;

namespace {

// A fake server that answers every request of the test with `answer(request)`
// and records the requests it saw.
class Scripted {
public:
    using Answer = std::function<Bytes(const Request&)>;

    // The server is built with a lambda that uses mutex_, seen_ and answer_. Those are declared
    // before server_, so they exist before it can serve a request.
    explicit Scripted(Answer answer)
        : answer_(std::move(answer)),
          server_(serveRequests([this](FakeConnection& c, const Request& r) {
              {
                  // The request handler and lastRequest both touch seen_; the mutex keeps a
                  // recorded request whole while the test reads it.
                  std::lock_guard<std::mutex> lock(mutex_);
                  seen_.push_back(r);
              }
              Bytes reply = answer_(r);
              // An empty answer sends nothing, which leaves the request unanswered; the poll test
              // and the SetBytes handler's decode failure rely on this.
              if (!reply.empty()) c.send(reply);
          })) {
        // EXPECT rather than ASSERT, since a constructor cannot leave the test; a failed connect
        // is reported and the test's later calls fail too.
        EXPECT_EQ(client_.connect(server_), QV_NO_ERROR);
    }

    QvHandle* handle() { return client_; }
    Request lastRequest() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Gives a default-built Request when nothing has been seen yet, instead of reading back()
        // from an empty vector.
        return seen_.empty() ? Request{} : seen_.back();
    }

private:
    std::mutex mutex_;
    std::vector<Request> seen_;
    Answer answer_;
    FakeServer server_;
    // Declared last, so it is destroyed first and its connection ends before the fake server is
    // torn down.
    Client client_;
};

// The reply's count is the number of events that follow it, each appended in order under the same
// request.
Bytes getAnswer(const Request& r, std::initializer_list<Bytes> events) {
    Bytes all = countReply(wire::MSG_GET_VALUE_REPLY, r.sequenceId, uint32_t(events.size()));
    for (const Bytes& e : events) all.insert(all.end(), e.begin(), e.end());
    return all;
}

// Eight little-endian bytes, the data layout of an integer event.
Bytes integerData(int64_t v) {
    Bytes d(8);
    le::put64(d.data(), uint64_t(v));
    return d;
}

Bytes doubleData(double v) {
    Bytes d(8);
    le::putDouble(d.data(), v);
    return d;
}

struct NumberCase {
    const char* name;
    uint16_t type;
    Bytes data;
    double expectedD;
    int64_t expectedI;
};

class ClientNumberConversion : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ClientNumberConversion, GetValueDAndIConvertByType) {
    const NumberCase& c = GetParam();
    Scripted s([&](const Request& r) { return getAnswer(r, {valueEvent(r.sequenceId, c.type, 1, "/n", c.data)}); });
    double d = 0;
    int64_t i = 0;
    ASSERT_EQ(qvAPIGetValueD(s.handle(), "/n", &d), QV_NO_ERROR);
    ASSERT_EQ(qvAPIGetValueI(s.handle(), "/n", &i), QV_NO_ERROR);
    // NaN never compares equal to itself, so the double check uses isnan for that case.
    if (std::isnan(c.expectedD)) {
        EXPECT_TRUE(std::isnan(d));
    } else {
        EXPECT_EQ(d, c.expectedD);
    }
    EXPECT_EQ(i, c.expectedI);
    EXPECT_EQ(s.lastRequest().type, wire::MSG_GET_VALUE);
    EXPECT_EQ(s.lastRequest().path, "/n");
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Examples: -2.7 truncates to -2, and 3.0e9 keeps its value past 32 bits. 1e300 and infinity
// saturate to kMax and -1e300 to kMin, while NaN gives 0. 2^40 and -2^63 are exact as doubles.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientNumberConversion,
    ::testing::Values(
        NumberCase{"IntegerTwoTo40", wire::EVENT_INTEGER, integerData(int64_t(1) << 40), 1099511627776.0,
                   int64_t(1) << 40},
        NumberCase{"IntegerMin", wire::EVENT_INTEGER, integerData(kMin), -9223372036854775808.0, kMin},
        NumberCase{"DoubleNegativeTruncates", wire::EVENT_DOUBLE, doubleData(-2.7), -2.7, -2},
        NumberCase{"DoubleAbove32Bits", wire::EVENT_DOUBLE, doubleData(3.0e9), 3.0e9, 3000000000},
        NumberCase{"DoubleHugeSaturates", wire::EVENT_DOUBLE, doubleData(1e300), 1e300, kMax},
        NumberCase{"DoubleHugeNegativeSaturates", wire::EVENT_DOUBLE, doubleData(-1e300), -1e300, kMin},
        NumberCase{"DoubleInfinitySaturates", wire::EVENT_DOUBLE,
                   doubleData(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity(),
                   kMax},
        NumberCase{"DoubleNaNGivesZero", wire::EVENT_DOUBLE, doubleData(std::nan("")), std::nan(""), 0}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// A wildcard is answered with three values; the getter returns the first, 10.0.
TEST(ClientRequests, WildcardGivesTheFirstValueAndLeavesNoStrayEvent) {
    Scripted s([](const Request& r) {
        return getAnswer(r, {doubleEvent(r.sequenceId, "/a/0", 10.0), doubleEvent(r.sequenceId, "/a/1", 11.0),
                             doubleEvent(r.sequenceId, "/a/2", 12.0)});
    });
    double d = 0;
    ASSERT_EQ(qvAPIGetValueD(s.handle(), "/a/*", &d), QV_NO_ERROR);
    EXPECT_EQ(d, 10.0);
    // The answer to a second request comes after the rest of the first one,
    // so that rest has been received, and not queued, once it is there.
    ASSERT_EQ(qvAPIGetValueD(s.handle(), "/a/*", &d), QV_NO_ERROR);
    EXPECT_EQ(d, 10.0);
    auto e = newEvent();
    // An empty record here shows that the two surplus events of each answer were consumed, not
    // queued as poll data.
    ASSERT_EQ(qvAPIPollData(s.handle(), e.get(), 0), QV_NO_ERROR);
    EXPECT_EQ(e->valueType, QV_VALUE_NONE);
}

TEST(ClientRequests, SampleGettersDecodeEveryField) {
    Scripted s([](const Request& r) {
        Bytes data;
        uint16_t type = 0;
        if (r.path == "/demod") {
            // Distinct values in every field make any field decoded from a wrong offset show up as
            // a mismatch.
            DataDemodSample v{0x0102030405060708ull, 1.5, -2.5, 1000.25, 0.125, 0xA5A5A5A5u, 7, 3.0, -4.0};
            data.resize(wire::kDemodSampleSize);
            wire::encodeDemodSample(data.data(), v);
            type = wire::EVENT_DEMODSAMPLE;
        } else if (r.path == "/dio") {
            DataDIOSample v{42, 0x80000001u, 9};
            data.resize(wire::kDIOSampleSize);
            wire::encodeDIOSample(data.data(), v);
            type = wire::EVENT_DIOSAMPLE;
        } else if (r.path == "/aux") {
            DataAuxInSample v{99, 0.5, -0.75};
            data.resize(wire::kAuxInSampleSize);
            wire::encodeAuxInSample(data.data(), v);
            type = wire::EVENT_AUXINSAMPLE;
        } else {
            // Any other path answers with a double, which the sample getters must refuse.
            return getAnswer(r, {doubleEvent(r.sequenceId, r.path, 1.0)});
        }
        return getAnswer(r, {valueEvent(r.sequenceId, type, 1, r.path, data)});
    });
    DataDemodSample demod{};
    ASSERT_EQ(qvAPIGetValueS(s.handle(), "/demod", &demod), QV_NO_ERROR);
    EXPECT_EQ(demod.timeStamp, 0x0102030405060708ull);
    EXPECT_EQ(demod.x, 1.5);
    EXPECT_EQ(demod.y, -2.5);
    EXPECT_EQ(demod.frequency, 1000.25);
    EXPECT_EQ(demod.phase, 0.125);
    EXPECT_EQ(demod.dioBits, 0xA5A5A5A5u);
    EXPECT_EQ(demod.auxIn0, 3.0);
    EXPECT_EQ(demod.auxIn1, -4.0);
    DataDIOSample dio{};
    ASSERT_EQ(qvAPIGetValueDIO(s.handle(), "/dio", &dio), QV_NO_ERROR);
    EXPECT_EQ(dio.timeStamp, 42u);
    EXPECT_EQ(dio.bits, 0x80000001u);
    DataAuxInSample aux{};
    ASSERT_EQ(qvAPIGetValueAuxIn(s.handle(), "/aux", &aux), QV_NO_ERROR);
    EXPECT_EQ(aux.timeStamp, 99u);
    EXPECT_EQ(aux.ch0, 0.5);
    EXPECT_EQ(aux.ch1, -0.75);
    // A node that answers with a double is no sample.
    EXPECT_EQ(qvAPIGetValueS(s.handle(), "/double", &demod), QV_VALUE_NOT_FOUND);
    EXPECT_EQ(qvAPIGetValueDIO(s.handle(), "/double", &dio), QV_VALUE_NOT_FOUND);
    // A DIO sample is not a demodulator sample either: the type must match the getter exactly.
    EXPECT_EQ(qvAPIGetValueS(s.handle(), "/dio", &demod), QV_VALUE_NOT_FOUND);
}

struct ReplyMappingCase {
    const char* name;
    std::function<Bytes(uint16_t id)> reply;
    QV_STATUS expected;
};

class ClientReplyMapping : public ::testing::TestWithParam<ReplyMappingCase> {};

// Error code 1 maps to server failed and 2 to not found, while other codes and a reply of the
// wrong type map to internal. No matching node, or only byte arrays for a number getter, give not
// found.
TEST_P(ClientReplyMapping, UnexpectedRepliesMapToStatus) {
    Scripted s([](const Request& r) { return GetParam().reply(r.sequenceId); });
    double d = 0;
    EXPECT_EQ(qvAPIGetValueD(s.handle(), "/x", &d), GetParam().expected);
    // The connection stays usable.
    EXPECT_EQ(qvAPIGetValueD(s.handle(), "/x", &d), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientReplyMapping,
    ::testing::Values(
        ReplyMappingCase{"ErrorCode1", [](uint16_t id) { return errorReply(id, 1); }, QV_COMMAND_SERVER_FAILED},
        ReplyMappingCase{"ErrorCode2", [](uint16_t id) { return errorReply(id, 2); }, QV_VALUE_NOT_FOUND},
        ReplyMappingCase{"ErrorCode9", [](uint16_t id) { return errorReply(id, 9); }, QV_COMMAND_INTERNAL},
        ReplyMappingCase{"UnexpectedType",
                         [](uint16_t id) { return countReply(wire::MSG_SET_VALUE_REPLY, id, 1); },
                         QV_COMMAND_INTERNAL},
        ReplyMappingCase{"NoMatchingNode",
                         [](uint16_t id) { return countReply(wire::MSG_GET_VALUE_REPLY, id, 0); },
                         QV_VALUE_NOT_FOUND},
        ReplyMappingCase{"OnlyByteArrays",
                         [](uint16_t id) {
                             return concat({countReply(wire::MSG_GET_VALUE_REPLY, id, 1),
                                            valueEvent(id, wire::EVENT_BYTEARRAY, 1, "/b", byteArrayData({1}))});
                         },
                         QV_VALUE_NOT_FOUND}),
    [](const ::testing::TestParamInfo<ReplyMappingCase>& info) { return std::string(info.param.name); });

struct BytesCase {
    const char* name;
    uint32_t bufferSize;
    bool nullBuffer;
    QV_STATUS expected;
    uint32_t expectedLength;
};

class ClientGetBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ClientGetBytes, CopiesOnlyWhenTheValueFits) {
    const Bytes value = {'h', 'e', 'l', 'l', 'o'};
    // The wildcard answer has a double ahead of the byte array, so GetValueB must pass over the
    // double to find its value.
    Scripted s([&](const Request& r) {
        return getAnswer(r, {doubleEvent(r.sequenceId, "/d", 1.0),
                             valueEvent(r.sequenceId, wire::EVENT_BYTEARRAY, 1, "/b", byteArrayData(value))});
    });
    std::vector<uint8_t> buffer(16, 0xEE);
    uint32_t length = 77;
    EXPECT_EQ(qvAPIGetValueB(s.handle(), "/*", GetParam().nullBuffer ? nullptr : buffer.data(), &length,
                             GetParam().bufferSize),
              GetParam().expected);
    EXPECT_EQ(length, GetParam().expectedLength);
    // When the value does not fit, or there is no buffer, the status is still NO_ERROR. The length
    // reads 0 and not a byte is copied, so the 0xEE fill stays.
    if (GetParam().expectedLength != 0) {
        EXPECT_EQ(std::memcmp(buffer.data(), value.data(), value.size()), 0);
    } else {
        EXPECT_EQ(buffer[0], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientGetBytes,
                         ::testing::Values(BytesCase{"Larger", 16, false, QV_NO_ERROR, 5},
                                           BytesCase{"Exact", 5, false, QV_NO_ERROR, 5},
                                           BytesCase{"OneByteShort", 4, false, QV_NO_ERROR, 0},
                                           BytesCase{"NoBuffer", 16, true, QV_NO_ERROR, 0}),
                         [](const ::testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.name); });

TEST(ClientRequests, GetBytesRefusesWhatIsNoByteArray) {
    Scripted s([](const Request& r) -> Bytes {
        if (r.path == "/none") return countReply(wire::MSG_GET_VALUE_REPLY, r.sequenceId, 0);
        if (r.path == "/error") return errorReply(r.sequenceId, 1);
        if (r.path == "/short") {
            return getAnswer(r, {valueEvent(r.sequenceId, wire::EVENT_BYTEARRAY, 1, "/short", {9, 0, 0, 0, 1})});
        }
        return getAnswer(r, {doubleEvent(r.sequenceId, "/d", 1.0)});
    });
    uint8_t buffer[8];
    // The length starts at 5, so its reset to 0 after every refused path shows.
    uint32_t length = 5;
    for (const char* path : {"/none", "/error", "/short", "/double"}) {
        EXPECT_EQ(qvAPIGetValueB(s.handle(), path, buffer, &length, sizeof buffer), QV_VALUE_NOT_FOUND) << path;
        EXPECT_EQ(length, 0u);
    }
}

TEST(ClientRequests, SetsSendTheirValueAndNeedAnAnsweringEvent) {
    Scripted s([](const Request& r) -> Bytes {
        // A set reply that counts no node means no node took the value: not found.
        if (r.path == "/none") return countReply(wire::MSG_SET_VALUE_REPLY, r.sequenceId, 0);
        Bytes all = countReply(wire::MSG_SET_VALUE_REPLY, r.sequenceId, 1);
        Bytes e = r.type == wire::MSG_SET_DOUBLE ? doubleEvent(r.sequenceId, r.path, 0.5)
                                                 : integerEvent(r.sequenceId, r.path, 3);
        all.insert(all.end(), e.begin(), e.end());
        return all;
    });
    ASSERT_EQ(qvAPISetValueD(s.handle(), "/pll/0/pgain", 2.0), QV_NO_ERROR);
    Request r = s.lastRequest();
    EXPECT_EQ(r.type, wire::MSG_SET_DOUBLE);
    wire::PathView path;
    double d = 0;
    // The value is read back from the body the client sent, not from the reply.
    ASSERT_TRUE(wire::decodeSetDoubleBody(r.body.data(), uint32_t(r.body.size()), path, d));
    EXPECT_EQ(d, 2.0);
    // The body is exactly as long as a set-number body with this path length, with no trailing
    // bytes.
    EXPECT_EQ(r.body.size(), wire::setNumberBodySize(path.length));

    ASSERT_EQ(qvAPISetValueI(s.handle(), "/qv/port", -5), QV_NO_ERROR);
    r = s.lastRequest();
    EXPECT_EQ(r.type, wire::MSG_SET_INTEGER);
    int64_t i = 0;
    ASSERT_TRUE(wire::decodeSetIntegerBody(r.body.data(), uint32_t(r.body.size()), path, i));
    EXPECT_EQ(i, -5);

    EXPECT_EQ(qvAPISetValueD(s.handle(), "/none", 1.0), QV_VALUE_NOT_FOUND);
    EXPECT_EQ(qvAPISetValueI(s.handle(), "/none", 1), QV_VALUE_NOT_FOUND);
}

TEST(ClientRequests, ASetSucceedsOnlyWhenEveryNodeTookItAndAGetTakesTheFirstValue) {
    // Two nodes answer: both with their value, or one with an error reply
    // (code 1: it refused the value, 2: it takes no value) before or after
    // the other's value.
    Scripted s([](const Request& r) -> Bytes {
        const bool get = r.type == wire::MSG_GET_VALUE;
        const Bytes count = countReply(get ? wire::MSG_GET_VALUE_REPLY : wire::MSG_SET_VALUE_REPLY, r.sequenceId, 2);
        const Bytes value = integerEvent(r.sequenceId, "/a", 3);
        if (r.path == "/both") return concat({count, value, value});
        const Bytes error = errorReply(r.sequenceId, r.path.find("refused") != std::string::npos ? 1 : 2);
        // rfind with position 0 tests for the "/first" prefix: those paths get the error before
        // the value, and the others after it.
        return r.path.rfind("/first", 0) == 0 ? concat({count, error, value}) : concat({count, value, error});
    });
    const std::pair<const char*, QV_STATUS> cases[] = {
        {"/both", QV_NO_ERROR},
        {"/refused", QV_COMMAND_SERVER_FAILED},
        {"/firstrefused", QV_COMMAND_SERVER_FAILED},
        {"/readonly", QV_VALUE_NOT_FOUND},
        {"/firstreadonly", QV_VALUE_NOT_FOUND},
    };
    // A set fails if either node answered with an error, whatever the order, mapping code 1 to
    // server failed and code 2 to not found. A get over the same two answers passes over the error
    // and returns the first value, 3.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(qvAPISetValueI(s.handle(), c.first, 9), c.second);
        EXPECT_EQ(qvAPISetValueD(s.handle(), c.first, 9.0), c.second);
        double value = 0;
        EXPECT_EQ(qvAPIGetValueD(s.handle(), c.first, &value), QV_NO_ERROR);
        EXPECT_EQ(value, 3.0);
    }
}

TEST(ClientRequests, SetBytesSendsLargeArraysAndChecksTheAnsweredCount) {
    Scripted s([](const Request& r) -> Bytes {
        wire::PathView path;
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        if (!wire::decodeSetBytesBody(r.body.data(), uint32_t(r.body.size()), path, bytes, n)) return {};
        // "/wrong" answers with one less than the byte count sent, which the client treats as a
        // server failure.
        int64_t answered = r.path == "/wrong" ? n - 1 : n;
        Bytes e = r.path == "/double" ? doubleEvent(r.sequenceId, r.path, double(n))
                                      : integerEvent(r.sequenceId, r.path, answered);
        return concat({countReply(wire::MSG_SET_VALUE_REPLY, r.sequenceId, 1), e});
    });
    // Larger than the 64 KiB that a fixed request buffer would hold.
    std::vector<uint8_t> program(300000);
    // A position-dependent pattern lets the memcmp below catch bytes that were lost, repeated or
    // reordered on the way.
    for (size_t k = 0; k < program.size(); ++k) program[k] = uint8_t(k * 13);
    ASSERT_EQ(qvAPISetValueB(s.handle(), "/cpus/0/program", program.data(), uint32_t(program.size())), QV_NO_ERROR);
    Request r = s.lastRequest();
    wire::PathView path;
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(wire::decodeSetBytesBody(r.body.data(), uint32_t(r.body.size()), path, bytes, n));
    ASSERT_EQ(n, program.size());
    EXPECT_EQ(std::memcmp(bytes, program.data(), n), 0);

    EXPECT_EQ(qvAPISetValueB(s.handle(), "/wrong", program.data(), 10), QV_COMMAND_SERVER_FAILED);
    // Only integer answers count; a double answer is no answer.
    EXPECT_EQ(qvAPISetValueB(s.handle(), "/double", program.data(), 10), QV_VALUE_NOT_FOUND);
    // The server takes messages up to 1 MiB.
    const std::string p = "/x";
    std::vector<uint8_t> big(1048576 - 12 - 2 - p.size() - 4 + 1);
    EXPECT_EQ(qvAPISetValueB(s.handle(), p.c_str(), big.data(), uint32_t(big.size())), QV_BUFFER_TOO_SMALL);
    EXPECT_EQ(qvAPISetValueB(s.handle(), p.c_str(), big.data(), uint32_t(big.size() - 1)), QV_NO_ERROR);
    // A null data pointer with a nonzero count is refused before anything is sent.
    EXPECT_EQ(qvAPISetValueB(s.handle(), p.c_str(), nullptr, 4), QV_BUFFER_TOO_SMALL);
}

struct ListCase {
    const char* name;
    std::string listing;
    uint32_t bufferSize;
    QV_STATUS expected;
    std::string expectedText;
    uint16_t errorCode = 0;  // answered with this error reply instead
};

class ClientListNodes : public ::testing::TestWithParam<ListCase> {};

// The buffer is prefilled with '#' and read with strnlen, so a missing terminator or a stray write
// shows.
TEST_P(ClientListNodes, CopiesTheListingWhenItFits) {
    const ListCase& c = GetParam();
    Scripted s([&](const Request& r) {
        return c.errorCode != 0 ? errorReply(r.sequenceId, c.errorCode) : listReply(r.sequenceId, c.listing);
    });
    std::vector<char> text(64, '#');
    EXPECT_EQ(qvAPIListNodes(s.handle(), "/qv", text.data(), c.bufferSize, 3), c.expected);
    // A zero-size buffer gets no byte at all, not even a terminator.
    if (c.bufferSize == 0) {
        EXPECT_EQ(text[0], '#');
    } else {
        EXPECT_EQ(std::string(text.data(), ::strnlen(text.data(), text.size())), c.expectedText);
    }
    Request r = s.lastRequest();
    wire::PathView path;
    uint32_t flags = 0;
    ASSERT_TRUE(wire::decodeListNodesBody(r.body.data(), uint32_t(r.body.size()), path, flags));
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(r.path, "/qv");
}

const std::string kListing = "VERSION\nREVISION\n";  // 17 bytes

// The 17-byte listing fits 17 bytes because its final newline becomes the terminator, leaving
// "VERSION\nREVISION". At 16 bytes it fails and the text is empty, and an error reply also leaves
// an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientListNodes,
    ::testing::Values(ListCase{"Larger", kListing, 64, QV_NO_ERROR, "VERSION\nREVISION"},
                      ListCase{"Exact", kListing, 17, QV_NO_ERROR, "VERSION\nREVISION"},
                      ListCase{"OneByteShort", kListing, 16, QV_BUFFER_TOO_SMALL, ""},
                      ListCase{"Empty", "", 64, QV_NO_ERROR, ""},
                      ListCase{"ZeroSizeWritesNothing", kListing, 0, QV_BUFFER_TOO_SMALL, ""},
                      ListCase{"FailedLeavesAnEmptyText", kListing, 64, QV_VALUE_NOT_FOUND, "", 2}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(ClientRequests, PathsUpTo256BytesAreSent) {
    Scripted s([](const Request& r) { return message(wire::MSG_SUBSCRIBE_REPLY, r.sequenceId); });
    // 256 bytes is the longest path accepted; 257 bytes, a null path or a null result pointer are
    // refused as too small.
    const std::string longest(256, 'p');
    EXPECT_EQ(qvAPISubscribe(s.handle(), longest.c_str()), QV_NO_ERROR);
    EXPECT_EQ(s.lastRequest().path, longest);
    EXPECT_EQ(qvAPISubscribe(s.handle(), (longest + "p").c_str()), QV_BUFFER_TOO_SMALL);
    EXPECT_EQ(qvAPISubscribe(s.handle(), nullptr), QV_BUFFER_TOO_SMALL);
    double d = 0;
    EXPECT_EQ(qvAPIGetValueD(s.handle(), "/x", nullptr), QV_BUFFER_TOO_SMALL);
    EXPECT_EQ(qvAPIGetValueD(s.handle(), (longest + "p").c_str(), &d), QV_BUFFER_TOO_SMALL);
}

TEST(ClientRequests, SubscriptionsAndDeviceUpdate) {
    Scripted s([](const Request& r) -> Bytes {
        switch (r.type) {
            case wire::MSG_SUBSCRIBE:
                return message(wire::MSG_SUBSCRIBE_REPLY, r.sequenceId);
            case wire::MSG_UNSUBSCRIBE:
                // Error code 1 on an unsubscribe maps to server failed, as for gets.
                return r.path == "/busy" ? errorReply(r.sequenceId, 1)
                                         : message(wire::MSG_UNSUBSCRIBE_REPLY, r.sequenceId);
            case wire::MSG_UPDATE_DEVICES:
                return message(wire::MSG_UPDATE_DEVICES_REPLY, r.sequenceId);
            default:
                return {};
        }
    });
    EXPECT_EQ(qvAPISubscribe(s.handle(), "/qv/trees"), QV_NO_ERROR);
    EXPECT_EQ(s.lastRequest().type, wire::MSG_SUBSCRIBE);
    EXPECT_EQ(qvAPIUnSubscribe(s.handle(), "/qv/trees"), QV_NO_ERROR);
    EXPECT_EQ(s.lastRequest().type, wire::MSG_UNSUBSCRIBE);
    EXPECT_EQ(qvAPIUnSubscribe(s.handle(), "/busy"), QV_COMMAND_SERVER_FAILED);
    EXPECT_EQ(qvAPIUpdateDevices(s.handle()), QV_NO_ERROR);
    EXPECT_EQ(s.lastRequest().type, wire::MSG_UPDATE_DEVICES);
    // An update-devices request carries no body at all.
    EXPECT_TRUE(s.lastRequest().body.empty());
}

TEST(ClientRequests, ValuesAsPollDataArriveAsEvents) {
    Scripted s([](const Request& r) -> Bytes {
        // A zero-count reply gives not found, and nothing is queued.
        if (r.path == "/none") return countReply(wire::MSG_GET_VALUE_REPLY, r.sequenceId, 0);
        return concat({countReply(wire::MSG_GET_VALUE_REPLY, r.sequenceId, 2), integerEvent(0, "/qv/port", 8005),
                       doubleEvent(0, "/qv/level", 3.0)});
    });
    EXPECT_EQ(qvAPIGetValueAsPollData(s.handle(), "/none"), QV_VALUE_NOT_FOUND);
    ASSERT_EQ(qvAPIGetValueAsPollData(s.handle(), "/qv/*"), QV_NO_ERROR);
    auto e = newEvent();
    ASSERT_EQ(qvAPIPollData(s.handle(), e.get(), 1000), QV_NO_ERROR);
    EXPECT_EQ(e->valueType, QV_VALUE_INTEGER);
    EXPECT_EQ(e->count, 1u);
    EXPECT_STREQ(e->path, "/qv/port");
    // A single integer is delivered inside the event's own storage, with data pointing at
    // dataArea.
    EXPECT_EQ(e->data, e->dataArea);
    EXPECT_EQ(int64_t(le::get64(e->data)), 8005);
    ASSERT_EQ(qvAPIPollData(s.handle(), e.get(), 1000), QV_NO_ERROR);
    EXPECT_EQ(e->valueType, QV_VALUE_DOUBLE);
    EXPECT_STREQ(e->path, "/qv/level");
}

// A poll's answers become statuses by the rule of every request's: a node
// that failed (an error reply in place of its value) is its status; other
// messages are passed over; an empty record only once nothing is left.
TEST(ClientRequests, APolledNodeThatFailedIsItsStatusInItsPlace) {
    Scripted s([](const Request& r) {
        // The reply counts 4 answers among five messages. The update-devices reply is passed over,
        // and each error reply takes the place of a value with its status.
        return concat({countReply(wire::MSG_GET_VALUE_REPLY, r.sequenceId, 4), integerEvent(0, "/qv/port", 8005),
                       errorReply(0, 2), message(wire::MSG_UPDATE_DEVICES_REPLY, 0), errorReply(0, 1),
                       doubleEvent(0, "/qv/level", 3.0)});
    });
    ASSERT_EQ(qvAPIGetValueAsPollData(s.handle(), "/qv/*"), QV_NO_ERROR);
    const std::pair<QV_STATUS, uint32_t> expected[] = {{QV_NO_ERROR, QV_VALUE_INTEGER},
                                                       {QV_VALUE_NOT_FOUND, QV_VALUE_NONE},
                                                       {QV_COMMAND_SERVER_FAILED, QV_VALUE_NONE},
                                                       {QV_NO_ERROR, QV_VALUE_DOUBLE}};
    auto e = newEvent();
    for (const auto& answer : expected) {
        EXPECT_EQ(qvAPIPollData(s.handle(), e.get(), 1000), answer.first);
        EXPECT_EQ(e->valueType, answer.second);
    }
    // The record holds the last event polled, the double under "/qv/level".
    EXPECT_STREQ(e->path, "/qv/level");
    EXPECT_EQ(qvAPIPollData(s.handle(), e.get(), 0), QV_NO_ERROR);
    EXPECT_EQ(e->valueType, QV_VALUE_NONE);
}

TEST(ClientRequests, PollWithoutEventsReturnsAnEmptyRecordAtOnce) {
    Scripted s([](const Request&) { return Bytes{}; });
    auto e = newEvent();
    // Nonzero values set beforehand show that an empty poll resets both fields.
    e->valueType = 5;
    e->count = 9;
    // A wait would put this thread to sleep, however soon it ended.
    const long slept = tarnix::test::sleepsOfThisThread();
    ASSERT_EQ(qvAPIPollData(s.handle(), e.get(), 0), QV_NO_ERROR);
    EXPECT_EQ(tarnix::test::sleepsOfThisThread() - slept, 0) << "the poll waited";
    EXPECT_EQ(e->valueType, QV_VALUE_NONE);
    EXPECT_EQ(e->count, 0u);
    // A null event record is refused as too small.
    EXPECT_EQ(qvAPIPollData(s.handle(), nullptr, 0), QV_BUFFER_TOO_SMALL);
}

TEST(ClientRequests, EventPathsAreCutTo255Characters) {
    const std::string longPath(300, 'q');
    Scripted s([&](const Request& r) {
        return concat({countReply(wire::MSG_GET_VALUE_REPLY, r.sequenceId, 1), doubleEvent(0, longPath, 1.0)});
    });
    ASSERT_EQ(qvAPIGetValueAsPollData(s.handle(), "/q"), QV_NO_ERROR);
    auto e = newEvent();
    ASSERT_EQ(qvAPIPollData(s.handle(), e.get(), 1000), QV_NO_ERROR);
    // A 300-character path arrives as its first 255 characters.
    EXPECT_EQ(std::string(e->path), longPath.substr(0, 255));
}

TEST(ClientUtilities, RevisionAndTimeStamps) {
    uint32_t revision = 0;
    EXPECT_EQ(qvAPIGetRevision(&revision), QV_NO_ERROR);
    EXPECT_EQ(revision, 12256u);
    EXPECT_EQ(qvAPIGetRevision(nullptr), QV_BUFFER_TOO_SMALL);
    // 210000000 ticks must give exactly 1.0 second, and 0 gives 0.
    EXPECT_DOUBLE_EQ(qvAPISecondsTimeStamp(210000000), 1.0);
    EXPECT_EQ(qvAPISecondsTimeStamp(0), 0.0);
    // Even the largest tick count still converts to a positive number of seconds.
    EXPECT_GT(qvAPISecondsTimeStamp(std::numeric_limits<uint64_t>::max()), 0.0);
}

}  // namespace
