/*
 * These tests drive the client library's connection handling against FakeServer: a handshake and a
 * reconnect on the same handle, handshakes that go wrong in different ways, a server that stays
 * silent, failures at the socket and name level, reconnecting a handle that is already connected,
 * handles that are not valid or not connected, and handles used in parallel threads. Client,
 * together with connect(server), attaches a handle to the fake server's port. The results depend
 * on the server's thread counting a connection only after the client closes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ClientFixture.h"
#include "support/JoinedThread.h"
#include "wire/BinaryWire.h"

using namespace clienttest;
namespace wire = tarnix::wire;

namespace {

// Disconnect leaves the handle reusable: requests are refused with QV_CONNECTION_INVALID, yet
// connecting again works.
TEST(ClientConnection, HandshakeConnectsAndHandleReconnects) {
    std::atomic<int> handshakes{0};
    FakeServer server(
        [&](FakeConnection& c) {
            if (c.handshake()) ++handshakes;
        },
        2);
    Client client;
    ASSERT_EQ(client.connect(server), QV_NO_ERROR);
    EXPECT_EQ(qvAPIDisconnect(client), QV_NO_ERROR);
    EXPECT_EQ(qvAPISubscribe(client, "/qv/trees"), QV_CONNECTION_INVALID);
    ASSERT_EQ(client.connect(server), QV_NO_ERROR);
    EXPECT_EQ(qvAPIDisconnect(client), QV_NO_ERROR);
    // The handshake counter is written on the server's thread. Waiting for both connections to be
    // served orders that write before it is read.
    ASSERT_TRUE(server.waitServed(2)) << "the fake server did not see both connections end";
    EXPECT_EQ(handshakes.load(), 2);
}

// serverCloses marks the cases whose script closes the socket itself, where no client close can be
// seen.
struct HandshakeCase {
    const char* name;
    FakeServer::Script script;
    QV_STATUS expected;
    bool serverCloses = false;
};

class ClientHandshake : public ::testing::TestWithParam<HandshakeCase> {};

// After the case's script, the server waits for the client to close. clientClosed becomes true
// only if that happens before waitClosed times out.
TEST_P(ClientHandshake, ConnectResult) {
    std::atomic<bool> clientClosed{false};
    FakeServer server([&](FakeConnection& c) {
        GetParam().script(c);
        if (!c.closed()) clientClosed = c.waitClosed();
    });
    Client client;
    EXPECT_EQ(client.connect(server), GetParam().expected);
    if (GetParam().expected != QV_NO_ERROR) {
        // A failed connect closes its socket at once.
        EXPECT_EQ(qvAPISubscribe(client, "/qv"), QV_CONNECTION_INVALID);
        ASSERT_TRUE(server.waitServed(1)) << "the fake server did not see the connection end";
        // Either the client closed its socket, or the script did.
        EXPECT_TRUE(clientClosed || GetParam().serverCloses);
    }
}

// This sends only a greeting line, with no hello, and reports whether the client then asked for
// the binary protocol.
bool greetAndReadSwitch(FakeConnection& c) {
    std::string line;
    return c.send(std::string("qvServer, test\r\n")) && c.readLine(line) && line == "proto bin\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHandshake,
    ::testing::Values(
        HandshakeCase{"FirstMessageNotHello",
                      [](FakeConnection& c) {
                          // The first frame after the switch is a count reply instead of a hello.
                          if (greetAndReadSwitch(c)) c.send(countReply(wire::MSG_SUBSCRIBE_REPLY, 0, 0));
                      },
                      QV_CONNECTION_INVALID},
        HandshakeCase{"HelloTooShort",
                      [](FakeConnection& c) {
                          // A hello that has only its header and no payload.
                          if (greetAndReadSwitch(c)) c.send(message(wire::MSG_HELLO, 0));
                      },
                      QV_CONNECTION_INVALID},
        HandshakeCase{"ClosedAfterGreeting",
                      [](FakeConnection& c) {
                          // The server closes after the switch line, before any hello.
                          if (greetAndReadSwitch(c)) c.close();
                      },
                      QV_CONNECTION_INVALID, true},
        HandshakeCase{"FrameShorterThanHeader",
                      [](FakeConnection& c) {
                          if (greetAndReadSwitch(c)) {
                              // The header claims a total length of 11 bytes, which this case
                              // treats as shorter than a header. The client must refuse the frame.
                              Bytes bad(12, 0);
                              wire::encodeHeader(bad.data(), wire::MSG_HELLO, 11, 0);
                              c.send(bad);
                          }
                      },
                      QV_CONNECTION_INVALID},
        HandshakeCase{"GreetingInPieces",
                      [](FakeConnection& c) {
                          // handshake then sends its own full greeting, so the client's first line
                          // arrives as "qvServer, qvServer test, revision 1\r\n", split in two
                          // parts.
                          c.send(std::string("qvServer, "));
                          // Spaces the pieces so that the client reads them apart.
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          c.handshake();
                      },
                      QV_NO_ERROR}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

// The server never greets. connect must give up between 4.9 and 8 s; waitClosed's 10 s lasts long
// enough to see the client close.
TEST(ClientConnection, SilentServerTimesOut) {
    FakeServer server([](FakeConnection& c) { c.waitClosed(); });
    Client client;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connect(server), QV_COMMAND_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
}

TEST(ClientConnection, SocketLevelFailures) {
    Client client;
    EXPECT_EQ(qvAPIConnect(client, "127.0.0.1", closedPort()), QV_SOCKET_CONNECT_FAILED);
    const std::string longLabel(70, 'x');
    // A 70-character label is longer than the 63 characters DNS allows, and .invalid is a reserved
    // name, so the name cannot resolve.
    EXPECT_EQ(qvAPIConnect(client, (longLabel + ".invalid").c_str(), 8005), QV_HOST_NOT_FOUND);
}

// Connections are served one after the other, so the second handshake starts only after the first
// script returns. firstClosedBeforeSecond is true only if the client closed the old socket rather
// than letting waitClosed time out.
TEST(ClientConnection, ConnectOnConnectedHandleClosesTheOldConnection) {
    std::atomic<bool> firstClosedBeforeSecond{false};
    std::atomic<int> index{0};
    FakeServer server(
        [&](FakeConnection& c) {
            int mine = index++;
            if (!c.handshake()) return;
            if (mine == 0) firstClosedBeforeSecond = c.waitClosed();
        },
        2);
    Client client;
    ASSERT_EQ(client.connect(server), QV_NO_ERROR);
    ASSERT_EQ(client.connect(server), QV_NO_ERROR);
    EXPECT_TRUE(firstClosedBeforeSecond.load());
}

TEST(ClientConnection, InvalidHandlesAreRefused) {
    EXPECT_EQ(qvAPIInit(nullptr), QV_CONNECTION_INVALID);
    // The static buffer is aligned memory the library never handed out, kept off the stack.
    alignas(16) static uint8_t notAHandle[4096] = {};
    QvHandle* fake = reinterpret_cast<QvHandle*>(notAHandle);
    for (QvHandle* h : {static_cast<QvHandle*>(nullptr), fake}) {
        double d = 0;
        EXPECT_EQ(qvAPIDestroy(h), QV_CONNECTION_INVALID);
        EXPECT_EQ(qvAPIConnect(h, nullptr, 0), QV_CONNECTION_INVALID);
        EXPECT_EQ(qvAPIDisconnect(h), QV_CONNECTION_INVALID);
        EXPECT_EQ(qvAPIGetValueD(h, "/qv/version", &d), QV_CONNECTION_INVALID);
        EXPECT_EQ(qvAPISetValueB(h, "/x", nullptr, 0), QV_CONNECTION_INVALID);
        EXPECT_EQ(qvAPIPollData(h, nullptr, 0), QV_CONNECTION_INVALID);
        EXPECT_EQ(qvAPIUpdateDevices(h), QV_CONNECTION_INVALID);
    }
}

TEST(ClientConnection, UnconnectedHandleRefusesRequests) {
    Client client;
    double d = 0;
    uint8_t byte = 1;
    char text[16];
    EXPECT_EQ(qvAPIGetValueD(client, "/qv/version", &d), QV_CONNECTION_INVALID);
    EXPECT_EQ(qvAPIListNodes(client, "/", text, sizeof text, 0), QV_CONNECTION_INVALID);
    EXPECT_EQ(qvAPIUpdateDevices(client), QV_CONNECTION_INVALID);
    // A zero length is refused as too small before the connection is checked, so argument checks
    // come first.
    EXPECT_EQ(qvAPISetValueB(client, "/x", &byte, 0), QV_BUFFER_TOO_SMALL);
    EXPECT_EQ(qvAPISetValueB(client, "/x", &byte, 1), QV_CONNECTION_INVALID);
    // Disconnecting a handle that is not connected is not an error.
    EXPECT_EQ(qvAPIDisconnect(client), QV_NO_ERROR);
}

}  // namespace

namespace {

// Handles are independent: several threads, each with its own handle and
// server, work at the same time.
TEST(ClientConnection, HandlesWorkInParallelThreads) {
    // Each thread has its own server, and every reply carries the thread's index as its value, so
    // a reply that reaches the wrong handle fails the d == t check. All must succeed: 8 × 200 =
    // 1600.
    constexpr int kThreads = 8;
    constexpr int kRequests = 200;
    std::atomic<int> succeeded{0};
    std::vector<tarnix::test::JoinedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&succeeded, t] {
            FakeServer server(serveRequests([t](FakeConnection& c, const Request& r) {
                c.send(concat({countReply(wire::MSG_GET_VALUE_REPLY, r.sequenceId, 1),
                               doubleEvent(r.sequenceId, r.path, double(t))}));
            }));
            Client client;
            // A failed connect skips all 200 requests of that thread, leaving the total short.
            if (client.connect(server) != QV_NO_ERROR) return;
            for (int i = 0; i < kRequests; ++i) {
                double d = -1;
                if (qvAPIGetValueD(client, "/v", &d) == QV_NO_ERROR && d == double(t)) ++succeeded;
            }
        });
    }
    // Joining every thread before reading the count makes all increments visible.
    for (auto& th : threads) th.join();
    EXPECT_EQ(succeeded.load(), kThreads * kRequests);
}

}  // namespace
