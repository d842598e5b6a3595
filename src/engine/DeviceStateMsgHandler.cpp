/*
 * Dispatches one client value record to an endpoint's handlers. Once the header length is checked
 * and the endpoint found, a get-value record goes to readData, a double or integer goes to
 * writeNumber after the leaf's numberRefusal check, and a byte array goes to writeBytes. Unknown
 * endpoints and missing handlers are logged under per-site rate limits and answered with
 * QV_VALUE_NOT_FOUND; other record kinds are accepted without action.
 */
#include "core/ClientNumbers.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/ValueRecord.h"
#include "engine/DeviceAccess.h"
#include "engine/DeviceState.h"
#include "engine/MessageHandling.h"

#include <string>

namespace tarnix {

namespace {

// Each kind of refusal has its own rate limit (`limit`, the caller's site).
QV_STATUS refuse(logging::RateLimit& limit, const char* what, uint32_t epId) {
    // Each caller's text ends with "(EPId=", so the id and the closing parenthesis complete the
    // message.
    QVLOG_LIMITED_BY(limit, logging::error) << what << epId << ").";
    return QV_VALUE_NOT_FOUND;
}


}  // namespace

QV_STATUS DeviceStateRefuseValue(DeviceAccess& device, int32_t epId, const char* why) {
    // The log names the endpoint id and device serial, and the status is kRefusedValueStatus
    // rather than a not-found status.
    logRefusedValue("endpoint " + std::to_string(epId) + " of DEV" + std::to_string(device.serial()), why);
    return kRefusedValueStatus;
}

QV_STATUS DeviceStateMsgHandler(DeviceAccess& device, const uint8_t* record, uint32_t length) {
    // Only the fixed header is read here; the full record is parsed after the kind shows it
    // carries a value.
    if (!record || length < kValueRecordHeaderSize) {
        QVLOG_LIMITED(logging::error) << "DeviceStateMsgHandler malformed request (length=" << length << ").";
        return QV_BUFFER_TOO_SMALL;
    }
    const ValueRecordHeader header = getValueRecordHeader(record);
    const uint32_t id = header.endpointId;
    EPNodePtr ep = DeviceStateEPNodesFind(stateOf(device).epNodes, int32_t(id));
    if (!ep) return refuse(QV_LOG_SITE_LIMIT(), "DeviceStateMsgHandler node not found (EPId=", id);

    const uint16_t kind = header.kind;
    // The kind filter follows the endpoint lookup, so a record of any kind for an unknown id is
    // still refused.
    if (kind != DATATYPE_GETVALUE && kind != DATATYPE_DOUBLE && kind != DATATYPE_INTEGER &&
        kind != DATATYPE_BYTEARRAY)
        return QV_NO_ERROR;  // other kinds are accepted and ignored

    ValueRecordView view;
    if (!parseValueRecord(record, length, view)) {
        QVLOG_LIMITED(logging::error) << "DeviceStateMsgHandler malformed request (EPId=" << id
                                      << ", length=" << length << ").";
        return QV_BUFFER_TOO_SMALL;
    }

    switch (kind) {
        case DATATYPE_GETVALUE: {
            if (!ep->readData)
                return refuse(QV_LOG_SITE_LIMIT(),
                              "DeviceStateMsgHandler node not readable - no ReadDataFunc set (EPId=", id);
            QV_STATUS s = ep->readData(device, ep, header.sequenceTag, header.sessionTag);
            if (s) {
                // An overflow gets one extra log line; the status is returned unchanged either
                // way.
                if (s == QV_OVERFLOW) {
                    QVLOG_LIMITED(logging::error) << "QV_OVERFLOW:";
                }
                QVLOG_LIMITED(logging::error) << "DeviceStateMsgHandler ERROR OUT 1 (EPId=" << id << ").";
            }
            return s;
        }
        case DATATYPE_DOUBLE:
        case DATATYPE_INTEGER: {
            if (!ep->writeNumber)
                return refuse(QV_LOG_SITE_LIMIT(), "DeviceStateMsgHandler node not writeable for numbers (EPId=",
                              id);
            // The record's integer or double, according to its kind, forms the ClientNumber, whose
            // value and integer fields both reach the handler.
            const ClientNumber number = kind == DATATYPE_INTEGER ? ClientNumber::ofInteger(view.asInteger())
                                                                 : ClientNumber::ofDouble(view.asDouble());
            // Requests are judged by their leaf before they are posted; a
            // record that came another way is judged the same way here, so
            // no handler sees a number its leaf does not take (ClientNumbers.h).
            if (const char* why = numberRefusal(ep->takes, number))
                return DeviceStateRefuseValue(device, int32_t(id), why);
            QV_STATUS s = ep->writeNumber(device, ep, header.sequenceTag, header.sessionTag, number.value,
                                          number.integer);
            if (s) {
                QVLOG_LIMITED(logging::error) << "DeviceStateMsgHandler ERROR OUT 2.";
            }
            return s;
        }
        // Given the kind filter, only DATATYPE_BYTEARRAY reaches here; its bytes and length come
        // from the parsed view.
        default: {
            if (!ep->writeBytes)
                return refuse(QV_LOG_SITE_LIMIT(),
                              "DeviceStateMsgHandler node not writeable for byte arrays (EPId=", id);
            QV_STATUS s = ep->writeBytes(device, ep, header.sequenceTag, header.sessionTag, view.value, view.valueLength);
            if (s) {
                QVLOG_LIMITED(logging::error) << "DeviceStateMsgHandler ERROR OUT 3.";
            }
            return s;
        }
    }
}

}  // namespace tarnix
