#pragma once
// Clients for benchmarks that ask one request at a time and check every
// answer whole (text protocol, binary protocol, and Redis GET with the same
// connection code), and a redis-server of a benchmark's own.
#include "ProcessSupport.h"
#include "platform/endian/ByteOrder.h"
#include "server/BinaryTestSupport.h"
#include "wire/BinaryWire.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnix {
namespace bench {

// An answer that is not the one asked for ends the benchmark loudly.
struct BadAnswer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A client's "ask once": true when the whole answer came and was right; a
// wrong answer throws BadAnswer.
using Ask = std::function<bool()>;

inline std::string printable(const std::string& bytes) {
    std::string out;
    for (char c : bytes.substr(0, 60)) out += (c >= 32 && c < 127) ? c : '.';
    return out;
}

inline std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Redis GET of "key", which startRedis set to "value".
inline Ask redisClient(uint16_t port) {
    auto connection = std::make_shared<Connection>(port);
    if (!connection->connected()) return {};
    const std::string get = "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n";
    const std::string expected = "$5\r\nvalue\r\n";
    return [connection, get, expected] {
        return connection->send(get) && connection->receive([&](const std::string& b) -> size_t {
            const size_t n = std::min(b.size(), expected.size());
            if (b.compare(0, n, expected, 0, n) != 0) throw BadAnswer("Redis answered \"" + printable(b) + "\"");
            return b.size() >= expected.size() ? expected.size() : 0;
        });
    };
}

// Whether a value answered or read back is the one set (within the text
// protocol's printed digits).
inline bool isValueSet(double value, double wanted) { return std::fabs(value - wanted) <= 1e-6 * std::fabs(wanted); }

// A set must be answered with the value set (the instrument may round it in
// its last digits).
inline void checkSetValue(double value, double wanted, const std::string& path) {
    if (!isValueSet(value, wanted))
        throw BadAnswer(path + " set to " + std::to_string(wanted) + " answered " + std::to_string(value));
}

// The length of the whole line "<PREFIX><number>\r\n" at the front of `b`
// (0 while the line is not whole); `value` gets the number.
inline size_t textAnswer(const std::string& b, const std::string& prefix, double& value) {
    const size_t end = b.find('\n');
    if (end == std::string::npos) return 0;
    const std::string line = b.substr(0, end);
    const bool framed = line.size() > prefix.size() + 1 && line.compare(0, prefix.size(), prefix) == 0 && line.back() == '\r';
    char* numberEnd = nullptr;
    if (framed) value = std::strtod(line.c_str() + prefix.size(), &numberEnd);
    if (!framed || numberEnd != line.c_str() + line.size() - 1) throw BadAnswer("text answer \"" + printable(line) + "\"");
    return end + 1;
}

// A text-protocol client that gets `path`, or with `sets` sets it to each of
// them in turn.
inline Ask textClient(uint16_t port, const std::string& path, std::vector<double> sets = {}) {
    auto connection = std::make_shared<TextClient>(port);
    if (!connection->connected()) return {};
    const std::string prefix = upper(path) + ": ";
    return [connection, path, sets, prefix, n = size_t(0)]() mutable {
        const bool set = !sets.empty();
        const double wanted = set ? sets[n++ % sets.size()] : 0;
        double value = 0;
        if (!connection->send(path + (set ? " " + std::to_string(wanted) : std::string(" ?")) + "\n") ||
            !connection->receive([&](const std::string& b) { return textAnswer(b, prefix, value); }))
            return false;
        if (set) checkSetValue(value, wanted, path);
        return true;
    };
}

// The length of the count reply (`replyType`, count 1) and the value event it
// announces, both with `sequenceId`, the event of `path` with one number (in
// `value`); 0 while not all has arrived.
inline size_t binaryAnswer(const std::string& bytes, uint16_t replyType, uint16_t sequenceId, const std::string& path,
                           double& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() < wire::kHeaderSize) return 0;
    const wire::BinaryMessageHeader reply = wire::decodeHeader(p);
    if (reply.type != replyType || reply.totalLength != wire::kCountReplySize || reply.sequenceId != sequenceId)
        throw BadAnswer("binary message type " + std::to_string(reply.type) + " length " +
                        std::to_string(reply.totalLength) + " id " + std::to_string(reply.sequenceId) +
                        " instead of the count reply of " + std::to_string(sequenceId));
    if (bytes.size() < wire::kCountReplySize) return 0;
    if (le::get32(p + wire::kReplyCountAt) != 1) throw BadAnswer("a count reply that is not 1");
    const size_t at = wire::kCountReplySize;
    if (bytes.size() - at < wire::kHeaderSize) return 0;
    const wire::BinaryMessageHeader event = wire::decodeHeader(p + at);
    if (event.totalLength < wire::kHeaderSize || event.totalLength > 4096)
        throw BadAnswer("a message of " + std::to_string(event.totalLength) + " bytes");
    if (bytes.size() - at < event.totalLength) return 0;
    wire::ValueEventView view;
    if (!wire::decodeValueEvent(p + at, event.totalLength, view) || view.sequenceId != sequenceId ||
        std::string(view.path.text, view.path.length) != path || view.count != 1 ||
        view.dataLength != wire::kNumberSize ||
        (view.dataType != wire::EVENT_DOUBLE && view.dataType != wire::EVENT_INTEGER))
        throw BadAnswer("binary message type " + std::to_string(event.type) + " instead of the number of " + path);
    value = view.dataType == wire::EVENT_DOUBLE ? le::getDouble(view.data) : double(int64_t(le::get64(view.data)));
    return at + event.totalLength;
}

// Asks one binary request on a connection that speaks the binary protocol:
// a get of `path` (`set` none) or a set of it to `*set` (as a double), with
// sequence id `id`. True with the number answered in `value` once the whole
// answer came; false on a closed connection or no answer within 5 s; a wrong
// answer throws BadAnswer (a set's answer must hold the value set).
inline bool askBinary(Connection& connection, const std::string& path, uint16_t id, const double* set,
                      double& value) {
    const test::Bytes setRequest =
        set ? test::message(wire::MSG_SET_DOUBLE, id, test::withDouble(test::pathBody(path), *set)) : test::Bytes();
    const std::string request = set ? std::string(setRequest.begin(), setRequest.end()) : binaryGetRequest(path, id);
    const uint16_t replyType = set ? wire::MSG_SET_VALUE_REPLY : wire::MSG_GET_VALUE_REPLY;
    const std::string eventPath = upper(path);
    if (!connection.send(request) ||
        !connection.receive([&](const std::string& b) { return binaryAnswer(b, replyType, id, eventPath, value); }))
        return false;
    if (set) checkSetValue(value, *set, path);
    return true;
}

// A binary-protocol client that gets `path`, or with `sets` sets it to each of
// them in turn (as a double); each request has the next sequence id.
inline Ask binaryClient(uint16_t port, const std::string& path, std::vector<double> sets = {}) {
    auto connection = std::make_shared<Connection>(port);
    if (!connection->connected() || !switchToBinary(*connection)) return {};
    return [connection, path, sets, n = uint32_t(0)]() mutable {
        const uint16_t id = uint16_t(n % 65535 + 1);
        const double* wanted = sets.empty() ? nullptr : &sets[n % sets.size()];
        ++n;
        double value = 0;
        return askBinary(*connection, path, id, wanted, value);
    };
}

// A binary-protocol client that keeps `inFlight` sets of `path` on their way,
// each to the next of `sets` in turn (as a double), with the next sequence id:
// an ask first sends as many as are missing, then takes the oldest one's
// answer (which comes in the order asked) and checks it.
inline Ask pipelinedSetClient(uint16_t port, const std::string& path, std::vector<double> sets, uint32_t inFlight) {
    auto connection = std::make_shared<Connection>(port);
    if (!connection->connected() || !switchToBinary(*connection) || sets.empty() || inFlight == 0) return {};
    const std::string eventPath = upper(path);
    const auto idOf = [](uint32_t n) { return uint16_t(n % 65535 + 1); };
    return [connection, path, sets, eventPath, inFlight, idOf, sent = uint32_t(0), answered = uint32_t(0)]() mutable {
        for (; sent < answered + inFlight; ++sent) {
            const test::Bytes request = test::message(wire::MSG_SET_DOUBLE, idOf(sent),
                                                      test::withDouble(test::pathBody(path), sets[sent % sets.size()]));
            if (!connection->send(std::string(request.begin(), request.end()))) return false;
        }
        double value = 0;
        if (!connection->receive([&](const std::string& b) {
                return binaryAnswer(b, wire::MSG_SET_VALUE_REPLY, idOf(answered), eventPath, value);
            }))
            return false;
        checkSetValue(value, sets[answered % sets.size()], path);
        ++answered;
        return true;
    };
}

// A redis-server of its own on a free port, nothing saved, with "key" set;
// null when it did not come up.
inline std::unique_ptr<ChildProcess> startRedis(const std::string& directory, uint16_t& port) {
    port = freeLoopbackPort();
    auto redis = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                 "--save", "", "--appendonly", "no", "--dir", directory},
        std::vector<std::string>{}, directory + "/redis.out");
    for (const auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        Connection probe(port);
        if (probe.connected() && probe.send("*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\nvalue\r\n") &&
            probe.receive([](const std::string& b) { return b.compare(0, 5, "+OK\r\n") == 0 ? size_t(5) : 0; }))
            return redis;
    }
    return nullptr;
}

}  // namespace bench
}  // namespace tarnix
