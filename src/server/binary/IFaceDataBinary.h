#pragma once
#include "core/QVStatus.h"
#include "server/binary/BinaryListing.h"
#include "server/request/RequestReplies.h"
#include "server/session/IFaceData.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnix {

// The binary protocol of a session: cuts the received byte stream into
// messages (12-byte header, then the body), decodes each request
// (BinaryRequestDecoder.h), hands it to the request path and writes what
// became of it as binary replies. Values reach the client later as value
// events from the dispatcher. Runs on the session's thread.
class IFaceDataBinary : public IFaceDataBase, private RequestReplies {
public:
    // Largest message a client may send, header included.
    static constexpr uint32_t kInputBufferSize = 1048576;
    // Input room a session keeps between messages; the room of a larger
    // message grows with its bytes as they arrive and is let go after it.
    static constexpr uint32_t kKeptInputSize = 4096;

    enum InputState : int32_t { INPUT_HEADER = 0, INPUT_BODY = 1 };

    explicit IFaceDataBinary(SessionActionsInterface& session);

    // Resets the input state and writes MSG_HELLO. Returns 0.
    QV_STATUS hello();
    // One received chunk. Every complete message in it is carried out once, in
    // order; a failed request is logged and the next message follows. Returns
    // 0, or the first failure of the chunk. A header announcing fewer than 12
    // or more than kInputBufferSize bytes closes the session; all input after
    // it is ignored.
    int32_t input(const uint8_t* data, uint32_t length);
    // Carries out one request. Every request is answered with its sequence
    // id: one of a type without a handler, or whose body is shorter than its
    // fields, with MSG_ERROR_REPLY (command failed); a subscribe, unsubscribe
    // or list of a path that names nothing with MSG_ERROR_REPLY (not found).
    QV_STATUS dispatch(const uint8_t* body, uint32_t bodyLength, uint16_t type, uint16_t sequenceId);

    InputState inputState() const { return state_; }
    uint32_t received() const { return received_; }
    bool refused() const { return refused_; }

private:
    QV_STATUS messageComplete();
    void makeRoom(uint32_t needed);
    void releaseLargeInput();
    void refuse(uint32_t totalLength);

    // RequestReplies: the request's answers as binary replies.
    void refused(const Request& request, QV_STATUS status) override;
    void counted(const Request& request, uint32_t nodes) override;
    void done(const Request& request, QV_STATUS status) override;
    void listed(const Request& request, bool found) override;

    void writeReply(const uint8_t* reply, uint32_t length);
    void writeEmptyReply(uint16_t type, uint16_t sequenceId);
    // MSG_ERROR_REPLY with the failure's code.
    void writeErrorReply(uint16_t sequenceId, QV_STATUS failure);

    InputState state_ = INPUT_HEADER;
    // The message being assembled: header, then body.
    std::vector<uint8_t> input_;
    uint32_t received_ = 0;
    uint32_t totalLength_ = 0;
    bool refused_ = false;
    // The listing of the list request being carried out.
    BinaryListing listing_;
    // A failure of the request being carried out that the session logs.
    QV_STATUS failure_;
};

// The session's entry points for the binary protocol.
QV_STATUS BinaryHello(IFaceDataBase& protocol);
int32_t InputBinaryMessage(const uint8_t* data, uint32_t length, IFaceDataBase& protocol);
QV_STATUS BinaryCommandDispatch(IFaceDataBinary& protocol, const uint8_t* body, uint32_t bodyLength, uint16_t type,
                                uint16_t sequenceId);

}  // namespace tarnix
