/*
 * Answers reads of the server's own tree from constants and listener settings, without needing the
 * server-node thread. `read` maps an endpoint id to a typed value, `reply` packs that value into a
 * reply-only value record carrying the request's tags, and `replyAtOnce` wraps `reply` under the
 * shared node lock and hands the record to a callback. Either of the last two returning false
 * leaves the request to the server-node thread.
 */
#include "server/node/ServerTreeReads.h"

#include "core/Logging.h"
#include "core/ValueRecord.h"
#include "core/fifo/QVFifo.h"
#include "server/listener/Listener.h"
#include "server/node/ServerNodeImpl.h"
#include "server/server/ServerStrings.h"

namespace tarnix {

// Compares the id with each known endpoint id in turn; an id matching none, such as TREES or OUT,
// leaves the kind at None.
ServerTreeReads::Value ServerTreeReads::read(int32_t id) const {
    Value value;
    const auto integer = [&](int64_t v) {
        value.kind = Kind::Integer;
        value.integer = v;
    };
    const auto text = [&](std::string t) {
        value.kind = Kind::Text;
        value.text = std::move(t);
    };
    // Locked once for both settings; an expired listener makes PORT read 0 and OPEN read 0.
    const std::shared_ptr<Listener> settings = listener.lock();
    if (id == ids.port) {
        integer(settings ? settings->getPort() : 0);
    } else if (id == ids.open) {
        // OPEN reads 1 only when the override is exactly 1; every other value reads 0.
        integer(settings && settings->getOpenOverride() == 1 ? 1 : 0);
    } else if (id == ids.level) {
        integer(logging::logLevel());
    } else if (id == ids.version) {
        text(getServerString(SERVER_STRING_VERSION));
    } else if (id == ids.copyright) {
        text(getServerString(SERVER_STRING_COPYRIGHT));
    } else if (id == ids.revision) {
        integer(kServerRevision);
    } else if (id == ids.fwRevision) {
        integer(kFirmwareRevision);
    } else if (id == ids.clockBase) {
        // CLOCKBASE is answered as a double, so kClockBase 10 goes out as 10.0.
        value.kind = Kind::Double;
        value.number = double(impl::ServerNodeImpl::kClockBase);
    }
    return value;
}

// Integer and double records share the fixed number size, while text takes its length from the
// byte count. For Kind::None, `record` is left as it was and false is returned.
bool ServerTreeReads::reply(uint16_t sequenceTag, uint16_t sessionTag, int32_t id,
                            std::vector<uint8_t>& record) const {
    const Value value = read(id);
    ValueRecordHeader header;
    header.sequenceTag = sequenceTag;
    header.sessionTag = sessionTag;
    header.endpointId = uint32_t(id);
    header.flags = VALUE_FLAG_REPLY_ONLY;
    switch (value.kind) {
        case Kind::Integer:
            record.resize(kValueRecordNumberSize);
            putValueRecordInteger(record.data(), header, value.integer);
            return true;
        case Kind::Double:
            record.resize(kValueRecordNumberSize);
            putValueRecordDouble(record.data(), header, value.number);
            return true;
        case Kind::Text:
            record.resize(valueRecordLength(DATATYPE_BYTEARRAY, uint32_t(value.text.size())));
            putValueRecordByteArray(record.data(), header, value.text.data(), uint32_t(value.text.size()));
            return true;
        default:
            return false;
    }
}

bool ServerTreeReads::replyAtOnce(uint16_t sequenceTag, uint16_t sessionTag, int32_t id,
                                  const std::function<void(const uint8_t* record, uint32_t length)>& answer) const {
    // Kept per thread so that repeated reads on one session thread reuse one buffer. Its data is
    // valid only during the `answer` call.
    thread_local std::vector<uint8_t> record;
    // Shared, so reads answered at once run side by side, but none overlaps a request being
    // answered or a tree-change record being written.
    SharedLock<SharedMutex> lock(nodeLock);
    // Any queued record, for example 40 used bytes in the output FIFO, sends the read to the queue
    // so it cannot overtake that earlier answer or push.
    if (changing || (output && output->used() != 0) || !reply(sequenceTag, sessionTag, id, record)) return false;
    // Called before the lock is released: a push queued afterwards needs the exclusive lock, so it
    // reaches the session after this answer.
    answer(record.data(), uint32_t(record.size()));
    return true;
}

}  // namespace tarnix
