#pragma once
// A binary-protocol client of a running qvServer for the end-to-end tests: it
// switches a fresh session to the binary protocol and asks one request at a
// time, collecting what the request got.
#include "BinaryTestSupport.h"
#include "ServerTestSupport.h"
#include "core/DataTypes.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace tarnix {
namespace test {

// What a binary request got: its count (when one came) and the value events
// and error replies that answer it.
struct BinaryAnswer {
    bool answered = false;  // complete before the deadline
    bool counted = false;
    uint32_t count = 0;
    std::vector<Message> values;  // events and error replies
    std::vector<uint16_t> errors;  // codes of the error replies
    std::string listing;

    // The one value of a numeric event, as a double.
    bool number(double& value) const {
        wire::ValueEventView event;
        if (values.size() != 1 || !values[0].event(event) || event.dataLength != 8) return false;
        if (event.dataType == DATATYPE_DOUBLE)
            value = le::getDouble(event.data);
        else if (event.dataType == DATATYPE_INTEGER)
            value = double(int64_t(le::get64(event.data)));
        else
            return false;
        return true;
    }
    bool integerKind() const {
        wire::ValueEventView event;
        return values.size() == 1 && values[0].event(event) && event.dataType == DATATYPE_INTEGER;
    }
    // The value events among the answers.
    std::size_t events() const { return values.size() - errors.size(); }
};

// A binary-protocol client that asks one request at a time.
class BinaryClient {
public:
    explicit BinaryClient(uint16_t port) : client_(port) {
        using namespace std::chrono_literals;
        ok_ = client_.connected() && client_.waitFor("\r\n");
        client_.clear();
        const std::string helloHead("\x01\x00\x00\x00\x12\x00\x00\x00", 8);
        ok_ = ok_ && client_.send("proto bin\n") && client_.waitFor(helloHead, 5s);
        if (ok_) buffer_ = client_.received().substr(client_.received().find(helloHead) + wire::kHelloSize);
        client_.clear();
    }
    bool ok() const { return ok_; }

    // Sends the request and collects its answers until the count's worth has
    // come, or an error reply in place of the count, or another reply. The
    // values of a poll come with sequence id 0: `unsolicitedValues`.
    BinaryAnswer ask(uint16_t type, const Bytes& body, bool unsolicitedValues = false) {
        using namespace std::chrono_literals;
        const uint16_t id = nextId_++;
        if (nextId_ == 0) nextId_ = 1;
        const uint16_t valueId = unsolicitedValues ? wire::kUnsolicitedId : id;
        BinaryAnswer answer;
        const Bytes request = message(type, id, body);
        if (!client_.send(std::string(request.begin(), request.end()))) return answer;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string rest;
            for (Message& m : splitMessages(buffer_, &rest)) {
                const bool counting = m.header.type == wire::MSG_GET_VALUE_REPLY ||
                                      m.header.type == wire::MSG_SET_VALUE_REPLY;
                const bool value = m.header.type == wire::MSG_VALUE_EVENT || m.header.type == wire::MSG_ERROR_REPLY;
                if (m.header.sequenceId == id && counting) {
                    answer.counted = true;
                    answer.count = m.count();
                } else if (value && (m.header.sequenceId == valueId || (!answer.counted && m.header.sequenceId == id))) {
                    if (m.header.type == wire::MSG_ERROR_REPLY)
                        answer.errors.push_back(le::get16(&m.bytes[wire::kErrorCodeAt]));
                    answer.values.push_back(std::move(m));
                } else if (m.header.sequenceId == id && m.header.type == wire::MSG_LIST_NODES_REPLY) {
                    answer.listing.assign(m.bytes.begin() + wire::kListTextAt, m.bytes.end());
                    answer.answered = true;
                } else if (m.header.sequenceId == id) {
                    answer.answered = true;
                }
            }
            buffer_ = rest;
            if (answer.counted && answer.values.size() >= answer.count) answer.answered = true;
            if (!answer.counted && !answer.errors.empty()) answer.answered = true;
            if (answer.answered) return answer;
            if (!readSome()) break;
        }
        return answer;
    }

    BinaryAnswer get(const std::string& path) { return ask(wire::MSG_GET_VALUE, pathBody(path)); }
    BinaryAnswer poll(const std::string& path) { return ask(wire::MSG_GET_VALUE_POLL, pathBody(path), true); }
    BinaryAnswer setInteger(const std::string& path, int64_t value) {
        return ask(wire::MSG_SET_INTEGER, withU64(pathBody(path), uint64_t(value)));
    }
    BinaryAnswer setDouble(const std::string& path, double value) {
        return ask(wire::MSG_SET_DOUBLE, withDouble(pathBody(path), value));
    }
    // The leaf's value as a double; NaN when none came.
    double number(const std::string& path) {
        double value = std::nan("");
        EXPECT_TRUE(get(path).number(value)) << path;
        return value;
    }
    // Messages that came and answered no request asked since.
    std::vector<Message> leftOver() {
        readSome();
        std::string rest;
        std::vector<Message> messages = splitMessages(buffer_, &rest);
        buffer_ = rest;
        return messages;
    }

private:
    // Waits a moment for bytes and takes them; false when the connection ended.
    bool readSome() {
        pollfd p{client_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) return true;
        char chunk[65536];
        const ssize_t n = ::recv(client_.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }

    TestClient client_;
    bool ok_ = false;
    uint16_t nextId_ = 1;
    std::string buffer_;
};

}  // namespace test
}  // namespace tarnix
