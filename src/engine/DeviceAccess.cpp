/*
 * Defers a flush requested while this thread holds the dispatcher tree lock and sends it later
 * through sendHeldFlush. Also provides helpers that fetch the output FIFO and queue complete
 * register writes.
 */
#include "engine/DeviceAccess.h"

#include "platform/endian/ByteOrder.h"
#include "core/QVException.h"
#include "core/fifo/QVFifo.h"
#include "core/tree/DispatcherTreeLock.h"
#include "engine/DeviceState.h"

namespace tarnix {

DeviceAccess::DeviceAccess(const FeatureInitMapTable& featureInitMap) : featureInitMap_(&featureInitMap) {}
DeviceAccess::~DeviceAccess() = default;

void DeviceAccess::flush() {
    // Under the lock only the flag is set. Repeated flushes there collapse into one, and that one
    // is sent by whichever later flush or sendHeldFlush runs outside the lock.
    if (DispatcherTreeLockHeld()) {
        flushHeld_ = true;
        return;
    }
    flushHeld_ = false;
    sendWriteQueue();
}

void DeviceAccess::sendHeldFlush() {
    if (flushHeld_) flush();
}

QVFifo& outputOf(DeviceAccess& device) {
    QVFifo* fifo = device.outputWriter().get();
    if (!fifo) QV_THROW(QVException("Device has no output FIFO."));
    return *fifo;
}

void queueRegisterWrite(DeviceAccess& device, uint32_t address, const uint8_t* data, uint32_t length) {
    device.queueWriteBegin(address, length);
    device.queueWriteData(data, length);
}

void queueRegisterWord(DeviceAccess& device, uint32_t address, uint32_t word) {
    uint8_t bytes[4];
    le::put32(bytes, word);
    queueRegisterWrite(device, address, bytes, sizeof bytes);
}

}  // namespace tarnix
