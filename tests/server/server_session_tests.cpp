// The listener and its sessions over loopback TCP, speaking the stand-in
// protocol of ServerTestSupport.h.
#include "ServerTestSupport.h"
#include "core/LogCapture.h"
#include "core/component/ExceptionCarrier.h"
#include "server/listener/Listener.h"
#include "server/listener/ListenerImpl.h"
#include "server/session/Session.h"
#include "server/session/SessionIds.h"
#include "server/session/SessionImpl.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::TestClient;
using test::waitUntil;

size_t listedSessions(ServerContext& context) {
    SharedLock<SharedMutex> lock(context.treeRegistry().sessionListMutex());
    return context.treeRegistry().sessionClientList().size();
}

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        test::StandInProtocol::install(context.protocols());
        listener = std::make_shared<Listener>(carrier, context);
        port = test::freePort();
        listener->setPort(port);
        listener->start();
        ASSERT_TRUE(listener->waitForSettingsApplied(5s));
    }
    void TearDown() override {
        listener->stop();
        EXPECT_TRUE(waitUntil([&] { return listener->isFinished(); }, 15s));
        listener.reset();
        boost::exception_ptr left;
        EXPECT_FALSE(carrier.take(left)) << boost::diagnostic_information(left);
        EXPECT_TRUE(waitUntil([&] { return listedSessions(context) == 0; }));
    }

    std::vector<std::shared_ptr<QVBase>> sessions() const { return listener->implementation()->children(); }
    // The session that serves the client, found by the client's port.
    impl::SessionImpl* sessionOf(const TestClient& client) const {
        sockaddr_in mine{};
        socklen_t length = sizeof mine;
        ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &length);
        for (auto& s : sessions()) {
            auto& session = static_cast<Session&>(*s).impl();
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            ::getpeername(session.socketHandle(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (peer.sin_port == mine.sin_port) return &session;
        }
        return nullptr;
    }
    impl::SessionImpl& onlySession() const {
        auto all = sessions();
        EXPECT_EQ(all.size(), 1u);
        return static_cast<Session&>(*all.at(0)).impl();
    }

    // Outlives every thread of the test, which may still be logging.
    test::LogCapture log;
    ServerContext context;
    exception::ExceptionCarrier carrier;
    std::shared_ptr<Listener> listener;
    uint16_t port = 0;
};

TEST_F(ListenerFixture, ClientsConnectingTogetherAreAllGreetedAtOnce) {
    using Clock = std::chrono::steady_clock;
    // The slowest of a few round trips through a session, as a yardstick of
    // how soon threads of this process run on this machine now (the listener
    // plays no part in them).
    Clock::duration roundTrip{};
    {
        TestClient client(port);
        ASSERT_TRUE(client.waitFor("HELLO text\n"));
        for (int i = 0; i < 3; ++i) {
            client.clear();
            const auto start = Clock::now();
            ASSERT_TRUE(client.send("echo x\n") && client.waitFor("x\n"));
            roundTrip = std::max(roundTrip, Clock::now() - start);
        }
    }
    const auto start = Clock::now();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(new TestClient(port));
    for (auto& c : clients) {
        ASSERT_TRUE(c->connected());
        EXPECT_TRUE(c->waitFor("HELLO text\n"));
    }
    // A client left for the listener's next idle wake-up would wait a whole
    // second: the bound is half of that, beyond ten of the slowest round
    // trip. A sanitizer build starts three session threads too slowly on a
    // busy machine for this bound to tell that apart, so only the greetings
    // count there.
    if (!test::kSanitizerBuild) {
        EXPECT_LT(Clock::now() - start, 500ms + 10 * roundTrip)
            << "the slowest round trip took "
            << std::chrono::duration_cast<std::chrono::microseconds>(roundTrip).count() << " us";
    }
}

TEST_F(ListenerFixture, FiftySessionsComeAndGoWithoutTraces) {
    const uint32_t idsBefore = context.sessionIds().inUse();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 50; ++i) clients.emplace_back(new TestClient(port));
    for (auto& c : clients) ASSERT_TRUE(c->waitFor("HELLO text\n"));
    EXPECT_EQ(sessions().size(), 50u);
    EXPECT_EQ(listedSessions(context), 50u);
    clients.clear();
    EXPECT_TRUE(waitUntil([&] { return sessions().empty(); }));
    // The last reference may still be on its way out on another thread.
    EXPECT_TRUE(waitUntil([&] { return listedSessions(context) == 0 && context.sessionIds().inUse() == idsBefore; }));
}

TEST_F(ListenerFixture, ProtocolSwitchesGreetAndRetagTheClient) {
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("HELLO text\n"));
    EXPECT_EQ(onlySession().getClient()->interfaceType.load(), uint32_t(INTERFACE_TEXT));
    client.send("bin\n");
    ASSERT_TRUE(client.waitFor("HELLO binary\n"));
    EXPECT_EQ(onlySession().getInterface(), INTERFACE_BINARY);
    EXPECT_EQ(onlySession().getClient()->interfaceType.load(), uint32_t(INTERFACE_BINARY));
    client.send("ascii\n");
    ASSERT_TRUE(client.waitFor("HELLO binary\nHELLO text\n"));
}

TEST_F(ListenerFixture, SessionsEndWithTheirClientOrOnRequest) {
    TestClient leaving(port), quitting(port);
    ASSERT_TRUE(leaving.waitFor("HELLO"));
    ASSERT_TRUE(quitting.waitFor("HELLO"));
    leaving.close();
    EXPECT_TRUE(waitUntil([&] { return sessions().size() == 1; }));
    quitting.send("quit\n");
    EXPECT_TRUE(quitting.waitForClose());
    EXPECT_TRUE(waitUntil([&] { return sessions().empty(); }));
}

TEST_F(ListenerFixture, OutputAfterTheClientStoppedSendingStillArrives) {
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("HELLO"));
    client.send("echo last words\n");
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.waitFor("last words\n"));
    EXPECT_TRUE(client.waitForClose());
}

TEST_F(ListenerFixture, AClientLeavingBeforeItsRepliesEndsItsSessionQuietly) {
    for (int i = 0; i < 5; ++i) {
        TestClient client(port);
        ASSERT_TRUE(client.waitFor("HELLO"));
        client.send("big 300000\n");
        client.close();
    }
    EXPECT_TRUE(waitUntil([&] { return sessions().empty(); }));
    for (const std::string& m : log.messages()) {
        EXPECT_EQ(m.find("Session error "), std::string::npos) << m;
        EXPECT_EQ(m.find("WRITE ERROR"), std::string::npos) << m;
    }
}

// A client that resets its connection, idle or while output is on its way,
// has only gone away: the session says so with the reason, below error level.
TEST_F(ListenerFixture, AClientResettingItsConnectionIsLoggedWithTheReasonBelowError) {
    for (const bool outputPending : {false, true}) {
        SCOPED_TRACE(outputPending ? "output pending" : "idle");
        TestClient client(port);
        ASSERT_TRUE(client.waitFor("HELLO"));
        if (outputPending) {
            // Queued as the dispatcher would, more than the socket takes, so
            // that the session still has output when the reset comes.
            impl::SessionImpl* session = sessionOf(client);
            ASSERT_NE(session, nullptr);
            std::vector<uint8_t> block(512 * 1024, 'p');
            for (int i = 0; i < 6; ++i)
                session->getClient()->write(block.data(), uint32_t(block.size()), WRITE_CLASS_PUSH);
        }
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        client.close();
        ASSERT_TRUE(waitUntil([&] { return sessions().empty(); }));
    }
    int disconnects = 0;
    for (const test::CapturedRecord& r : log.records()) {
        // Reset, or a broken pipe when a send came first.
        if (r.message.find("the client closed the connection (") != std::string::npos) {
            ++disconnects;
            EXPECT_EQ(r.severity, logging::info) << r.message;
        }
        EXPECT_TRUE(r.severity != logging::error && r.severity != logging::fatal) << r.message;
    }
    EXPECT_EQ(disconnects, 2);
}

TEST_F(ListenerFixture, ASessionThreadWritingMoreThanItsFifoHoldsDoesNotWaitForItself) {
    TestClient client(port);
    ASSERT_TRUE(client.waitFor("HELLO text\n"));
    client.clear();
    const size_t total = 6000000;  // well above the 4 MiB write FIFO
    client.send("big 6000000\necho done\n");
    ASSERT_TRUE(client.waitFor("done\n", 20s));
    EXPECT_EQ(client.received().size(), total + 5);
}

TEST_F(ListenerFixture, AClientThatStopsReadingLosesOnlyDroppableData) {
    TestClient stuck(port), other(port);
    ASSERT_TRUE(stuck.waitFor("HELLO"));
    ASSERT_TRUE(other.waitFor("HELLO"));
    impl::SessionImpl* stuckSession = sessionOf(stuck);
    ASSERT_NE(stuckSession, nullptr);

    std::vector<uint8_t> block(256 * 1024, 's');
    for (int i = 0; i < 100; ++i)  // 25 MiB of stream data
        stuckSession->getClient()->write(block.data(), uint32_t(block.size()), WRITE_CLASS_STREAM);
    EXPECT_GT(stuckSession->output().dropCount(), 0u);
    EXPECT_TRUE(stuckSession->isRunning());
    other.send("echo still served\n");
    EXPECT_TRUE(other.waitFor("still served\n", 10s));

    // Replies still get through once the client reads again.
    stuck.send("echo after flood\n");
    EXPECT_TRUE(stuck.waitFor("after flood\n", 10s));
}

TEST_F(ListenerFixture, ImportantDataThatCannotBeWrittenInTimeEndsOnlyThatSession) {
    TestClient stuck(port);
    ASSERT_TRUE(stuck.waitFor("HELLO"));
    // Held here: the listener lets the session go once it is given up, while
    // the writes below may still be going to it.
    const std::vector<std::shared_ptr<QVBase>> all = sessions();
    ASSERT_EQ(all.size(), 1u);
    const std::shared_ptr<QVBase> held = all.front();
    impl::SessionImpl& session = static_cast<Session&>(*held).impl();
    // A write that waited for room would wait out this limit; the copying
    // alone takes a small part of it, even in a sanitizer build on a machine
    // so loaded that the tests run 20 to 50 times slower (20 MiB copied in
    // 3.5 s seen there), so that the two cannot be mistaken for each other.
    const auto waitLimit = 30s;
    session.output().setWaitLimit(waitLimit);
    TestClient other(port);
    ASSERT_TRUE(other.waitFor("HELLO"));

    // As the dispatcher does: writes from a foreign thread never block. More
    // than the FIFO and its backlog hold together, so the session is given up
    // at once rather than after the limit.
    std::vector<uint8_t> block(512 * 1024, 'i');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && session.isRunning(); ++i)
        session.getClient()->write(block.data(), uint32_t(block.size()), WRITE_CLASS_PUSH);
    EXPECT_LT(std::chrono::steady_clock::now() - start, waitLimit);
    other.send("echo unaffected\n");
    EXPECT_TRUE(other.waitFor("unaffected\n", 10s));

    EXPECT_TRUE(waitUntil([&] { return sessions().size() == 1; }, 5s));
    bool full = false, givenUp = false;
    for (const std::string& m : log.messages()) {
        full = full || m.find("Session write FIFO is full (free size: ") == 0;
        givenUp = givenUp || (m.find("Session write FIFO is still full (free size: ") == 0 &&
                              m.find("considered invalid and will be forcibly terminated.") != std::string::npos);
    }
    EXPECT_TRUE(full);
    EXPECT_TRUE(givenUp);
}

TEST_F(ListenerFixture, OpennessMovesTheSocketBetweenLoopbackAndAllInterfaces) {
    EXPECT_FALSE(test::anyAddressHeld(port));
    struct Step {
        int32_t value;
        bool any;
    };
    for (Step step : {Step{1, true}, Step{2, false}, Step{1, true}, Step{0, false}}) {
        listener->setOpenOverride(step.value);
        ASSERT_TRUE(listener->waitForSettingsApplied(5s));
        EXPECT_EQ(test::anyAddressHeld(port), step.any) << step.value;
        EXPECT_EQ(listener->getOpenOverride(), step.value);
        TestClient client(port);
        EXPECT_TRUE(client.waitFor("HELLO")) << step.value;
    }
}

TEST_F(ListenerFixture, APortChangeMovesTheServerAndAFailedOneKeepsIt) {
    TestClient before(port);
    ASSERT_TRUE(before.waitFor("HELLO"));

    const uint16_t moved = test::freePort();
    listener->setPort(moved);
    ASSERT_TRUE(listener->waitForSettingsApplied(5s));
    EXPECT_EQ(listener->getPort(), moved);
    TestClient after(moved);
    EXPECT_TRUE(after.waitFor("HELLO"));
    EXPECT_FALSE(TestClient(port).connected());
    EXPECT_TRUE(before.send("echo kept\n") && before.waitFor("kept\n"));

    // A port some other program holds: the server stays where it is.
    platform::Socket holder = platform::createTcpSocket();
    const uint16_t taken = test::freePort();
    ASSERT_TRUE(platform::bindIPv4(holder.get(), taken, false));
    ASSERT_TRUE(platform::listenOn(holder.get(), 1));
    listener->setPort(taken);
    ASSERT_TRUE(listener->waitForSettingsApplied(5s));
    EXPECT_EQ(listener->getPort(), moved);
    EXPECT_TRUE(TestClient(moved).waitFor("HELLO"));
    bool logged = false;
    for (const std::string& m : log.messages()) logged = logged || m.find("Listener could not open") == 0;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(listener->implementation()->isRunning());
}

}  // namespace
}  // namespace tarnix
