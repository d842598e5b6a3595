#pragma once
#include "core/tree/SessionClient.h"
#include "platform/net/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace tarnix {

class AnswerOrder;
class IFaceDataBase;
class ServerContext;
class SessionActionsInterface;
struct ProtocolHooks;

// The input side of one session: reading the socket, the protocol that the
// bytes are fed to, and the switch from one protocol to another.
//
// Reads into a buffer on its thread's stack; owns the protocol object
// (text or binary, made through the server's ProtocolTable) and the protocol
// asked for. A switch that the
// protocol asks for (`proto bin`) is made by the session thread at a later
// pass; the bytes received behind the switching line are carried over as the
// new protocol's first input, less a line feed that still ends that line.
// A protocol that throws ends its session only, never the server.
//
// Threads: current() and request() from any thread; everything else on the
// session thread. Locks: none held by the caller (a protocol's input takes
// the tree locks it needs itself).
class SessionInput {
public:
    static constexpr uint32_t kReceiveBufferSize = 65536;

    SessionInput(platform::SocketHandle socket, SessionActionsInterface& session, ServerContext& context,
                 SessionClient& client, AnswerOrder& answers);
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // The protocol spoken now (INTERFACE_NONE before the first and after the
    // last).
    InterfaceType current() const { return InterfaceType(current_.load()); }
    // The protocol to speak from the session's next switch on.
    void request(InterfaceType type) { requested_.store(type); }
    // A switch was asked for and is not made yet.
    bool switchWaits() const { return requested_.load() != current_.load(); }

    // What became of input handed to the protocol.
    enum class Fed {
        Taken,     // taken (or nothing to take)
        Troubled,  // the protocol failed on it (logged); the session goes on after a pause
        Broken,    // the protocol threw (logged): the session must end
    };

    // Drops the protocol spoken; the session speaks none until it speaks the
    // one asked for.
    void dropProtocol();
    // Then makes the protocol asked for, which greets the client, and feeds
    // it the input carried over. Throws when the protocol cannot be made or
    // its greeting fails.
    Fed speakRequested();
    // Bytes received behind a protocol switch, for the next protocol.
    void carry(const uint8_t* data, uint32_t length, bool lineFeedDue);

    // What one read of the socket brought.
    struct Receipt {
        // > 0: bytes fed to the protocol; 0: the client shut down its sending
        // side (the protocol was told, to finish a partial line); < 0: the
        // read failed, for the reason `error` (errno).
        ssize_t bytes = 0;
        int error = 0;
        Fed fed = Fed::Taken;
    };
    Receipt receive();

private:
    Fed feed(const uint8_t* data, uint32_t length);
    void select(InterfaceType type);

    const platform::SocketHandle socket_;
    SessionActionsInterface& session_;
    ServerContext& context_;
    SessionClient& client_;
    AnswerOrder& answers_;

    std::atomic<uint32_t> current_{INTERFACE_NONE};
    std::atomic<uint32_t> requested_{INTERFACE_TEXT};
    std::shared_ptr<const ProtocolHooks> hooks_;
    std::shared_ptr<IFaceDataBase> protocol_;
    // Input received behind a protocol switch, for the next protocol, and
    // whether a line feed that starts its input still belongs to the old one.
    std::vector<uint8_t> carried_;
    bool lineFeedDue_ = false;
};

}  // namespace tarnix
