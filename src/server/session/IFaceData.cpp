/*
 * Sends a session's answers as they come: a value record or a failure is encoded in the protocol
 * of the session's interface and written as one reply, both through writeAtOnce.
 */
#include "server/session/IFaceData.h"

#include "core/ValueRecord.h"
#include "server/server/ServerContext.h"
#include "server/session/AnswerEncoding.h"
#include "server/session/ProtocolTable.h"

#include <vector>

namespace tarnix {

namespace {

// A session that does not order its answers: each goes out as it comes.
template <class Encode>
void writeAtOnce(SessionActionsInterface& session, Encode encode) {
    // Looked up on each answer; an interface without hooks gets no answer.
    const std::shared_ptr<const ProtocolHooks> protocol =
        getProtocolHooks(session.serverContext().protocols(), session.getInterface());
    if (!protocol) return;
    std::vector<uint8_t> bytes;
    encode(*protocol, bytes);
    // An encoder lacking its hook makes nothing, and nothing is written.
    if (!bytes.empty()) session.write(bytes.data(), uint32_t(bytes.size()), WRITE_CLASS_REPLY);
}

}  // namespace

void SessionActionsInterface::answerRecord(const Endpoint& endpoint, const uint8_t* record, uint32_t length) {
    if (length < kValueRecordHeaderSize) return;
    // The record's own sequence tag is the id the answer carries back.
    const uint16_t id = getValueRecordHeader(record).sequenceTag;
    writeAtOnce(*this, [&](const ProtocolHooks& protocol, std::vector<uint8_t>& bytes) {
        encodeRecordAnswer(protocol, endpoint, id, record, length, bytes);
    });
}

void SessionActionsInterface::answerFailure(uint16_t ticket, QV_STATUS failure) {
    writeAtOnce(*this, [&](const ProtocolHooks& protocol, std::vector<uint8_t>& bytes) {
        encodeFailureAnswer(protocol, ticket, failure, bytes);
    });
}

}  // namespace tarnix
