#include "link/DeviceEncFX2Impl.h"

#include "core/Logging.h"
#include "core/LogSubject.h"
#include "core/QVException.h"
#include "core/fifo/BufferFifo.h"
#include "core/tree/FailedRequests.h"
#include "core/tree/RequestGate.h"
#include "link/HeldValueReads.h"
#include "engine/DeviceState.h"
#include "link/DeviceEncFX2.h"
#include "link/DeviceFailure.h"
#include "link/DeviceID.h"
#include "link/EmbeddedResource.h"
#include "link/FpgaConfiguration.h"
#include "link/IOExceptions.h"
#include "link/IOLQ3_USBImpl.h"
#include "link/OutputHold.h"

#include <boost/format.hpp>

namespace tarnix {

namespace {

using OutputFifo = BufferFifo<65536, 1048576>;
using RequestFifo = BufferFifo<524288, 8388608>;

}  // namespace

std::string logSubjectOf(const std::weak_ptr<DeviceID>& id) {
    const std::shared_ptr<DeviceID> known = id.lock();
    return known ? logging::instrumentLogSubject(known->serialNumber()) : std::string();
}

namespace impl {

DeviceEncFX2Impl::DeviceEncFX2Impl(const std::string& name, exception::ExceptionCarrier& carrier,
                                   TreeRegistry& registry, const std::weak_ptr<DeviceID>& id,
                                   std::shared_ptr<platform::usb::Backend> backend,
                                   const FeatureInitMapTable& featureInitMap)
    : QVBaseImpl(name, carrier),
      DeviceAccess(featureInitMap),
      registry_(registry),
      usb_(IOLQ3_USBImpl::create(id, std::move(backend))),
      outputFifo_(std::make_shared<OutputFifo>()),
      requestFifo_(std::make_shared<RequestFifo>()),
      requestGate_(std::make_shared<RequestGate>(std::static_pointer_cast<BufferFifoBase>(requestFifo_),
                                                 usb_->giveWayWaker())),
      hold_(std::make_shared<OutputHold>(
          outputFifo_, registry, [this](uint32_t id) { return ownEndpointShared(id); }, usb_->giveWayWaker(),
          [gate = requestGate_] { gate->answerRoomMade(); })),
      heldReads_(std::make_shared<HeldValueReads>(*this, outputFifo_, hold_)),
      deviceId_(id),
      logSubject_(logSubjectOf(id)),
      fastStatsTime_(Clock::now()),
      slowStatsTime_(fastStatsTime_),
      // Zeroed: the class log dumps it whole, also before the first message.
      messageBuffer_(allocateZeroed<uint8_t>(kMessageBufferSize)) {}

DeviceEncFX2Impl::~DeviceEncFX2Impl() {
    const logging::LogSubject subject(logSubject_);
    try {
        DeviceEncFX2Impl::stop();
        close();
    } catch (const boost::exception&) {
        logCurrentExceptionBanner();
        QVLOG(logging::error) << "Severe error: ~DeviceEncFX2 did throw.";
    } catch (...) {
        QVLOG(logging::error) << "Severe error: ~DeviceEncFX2 did throw.";
    }
}

void DeviceEncFX2Impl::pre() {
    const logging::LogSubject subject(logSubject_);
    try {
        startUp();
    } catch (...) {
        endDeviceThread();
    }
}

void DeviceEncFX2Impl::run() {
    const logging::LogSubject subject(logSubject_);
    try {
        pass();
    } catch (...) {
        endDeviceThread();
    }
}

void DeviceEncFX2Impl::stop() {
    QVBaseImpl::stop();
    requestGate_->wakeOwner();
}

void DeviceEncFX2Impl::pullOut() {
    pulledOut_.store(true);
    requestGate_->wakeOwner();
}

void DeviceEncFX2Impl::startUp() {
    setPriority(TimeCritical);
    // The thread that completes the instrument's transfers serves this one:
    // it runs at its priority, not at the one it inherited from the thread
    // that opened the instrument.
    usb_->usbInterface().setCompletionPriority(platform::ThreadPriority::TimeCritical);

    const DeviceVersionInfo versions = usb_->readVersions();
    QVLOG(logging::status) << boost::format("Firmware Version: %u.%u.") % unsigned(versions.firmwareMajor) %
                                  unsigned(versions.firmwareMinor);
    serial_.store(usb_->getQVValue());
    // The instrument's own word from now on (the device list read the same).
    logSubject_ = "DEV" + std::to_string(serial_.load()) + ": ";
    QVLOG(logging::status) << "Got QVSerial: " << serial_.load();
    if (serial_.load() != versions.serialNumber) {
        QVLOG(logging::warning) << boost::format(
                                       "Serial number mismatch: the controller reports %u, its identity register "
                                       "holds %u.") %
                                       serial_.load() % versions.serialNumber;
    }

    const QV_STATUS created = DeviceStateCreate(*this);
    if (created != QV_NO_ERROR) QV_THROW(QVDeviceException(QVException(created).what()));

    if (progAlways_.load() || !isBitstreamRunning()) {
        programBitstream();
        stateOf(*this).sigInRewriteState = SigInRewriteState::FpgaConfigured;
    }
}

bool DeviceEncFX2Impl::isBitstreamRunning() { return tarnix::isBitstreamRunning(*usb_); }

bool DeviceEncFX2Impl::embeddedBitstreamDigest(std::array<uint8_t, 16>& digest) const {
    const EmbeddedResource* resource = findEmbeddedResource(bitstreamResourceName());
    if (!resource || !resource->valid) return false;
    digest = resource->expectedDigest;
    return true;
}

void DeviceEncFX2Impl::programBitstream() {
    if (tarnix::programBitstream(*usb_)) programmed_.store(true);
}

template <typename Write>
void DeviceEncFX2Impl::failOnWriteTimeout(Write&& write) {
    try {
        write();
    } catch (const QVIOTimeoutException&) {
        QVLOG(logging::error) << "Warning: Clearing bulk pipes ...";
        clearPipesAndFail();
    }
}

void DeviceEncFX2Impl::sendWriteQueue() {
    if (usb_->writeQueueEmpty()) return;
    if (looping_) {
        // The read phase ends for it once no transfer is on its way: the end
        // of one on its way wakes this thread (sendDue).
        flushAsked_ = true;
        static_cast<void>(hold_->sendMustWait());
        return;
    }
    failOnWriteTimeout([this] { usb_->sendWriteQueue(); });
}

void DeviceEncFX2Impl::sendPassWrites() {
    const bool sending = !usb_->writeQueueEmpty();
    // While the transfer before is on its way, the queue waits for it rather
    // than this thread: it goes out once that one has ended, whose end wakes
    // this thread, together with what the passes meanwhile add to it. So sets
    // of many sessions travel in few transfers, and a pass never waits.
    if (sending && hold_->sendMustWait()) return;
    // Numbered before the transfer starts: it may end at once.
    const uint64_t send = hold_->sendStarts(sending);
    flushAsked_ = false;
    if (!sending) return;
    failOnWriteTimeout([this, send] {
        usb_->startWriteQueue([hold = hold_, send](bool taken) { hold->sendEnded(send, taken); });
    });
}

void DeviceEncFX2Impl::finishEndedWrites() {
    failOnWriteTimeout([this] { usb_->finishEndedWrite(); });
}

std::shared_ptr<QVFifo> DeviceEncFX2Impl::outputWriter() { return hold_->writer(); }

void DeviceEncFX2Impl::clearPipesAndFail() {
    usb_->clearPipe(0);
    usb_->clearPipe(1);
    QV_THROW(QVDeviceException("Device does no more receive write data."));
}

void DeviceEncFX2Impl::close() {
    QV_STATUS status = QV_NO_ERROR;
    {
        LockGuard<WriterFirstMutex> state(heldReads_->stateLock());
        heldReads_->close();
        // Before the tree goes: answers of writes the instrument has not
        // taken fail, what it took is answered (and fails with the tree when
        // still queued, as every answer does).
        hold_->moveOut(true);
        status = DeviceStateDestroy(*this);
    }
    // Requests still queued or waiting at the gate are answered as failed,
    // and no more get in.
    DispatcherFailQueuedRequests(registry_, *requestGate_);
    if (status != QV_NO_ERROR) QV_THROW(QVException(status));
}

WriterFirstMutex& DeviceEncFX2Impl::stateLockForTest() { return heldReads_->stateLock(); }

DispatcherTree::DirectRead DeviceEncFX2Impl::directRead() {
    const std::shared_ptr<HeldValueReads> reads = heldReads_;
    return [reads](uint16_t sequenceTag, uint16_t sessionTag, int32_t endpointId, bool receivesPushes,
                   const DispatcherTree::DirectReadAnswer& answer) {
        return reads->read(sequenceTag, sessionTag, endpointId, receivesPushes, answer);
    };
}

void DeviceEncFX2Impl::queueWriteBegin(uint32_t address, uint32_t length) { usb_->queueWriteBegin(address, length); }

void DeviceEncFX2Impl::queueWriteData(const uint8_t* data, uint32_t length) { usb_->queueWriteData(data, length); }

void DeviceEncFX2Impl::queueRequestData(uint32_t address, uint32_t length) {
    usb_->queueRequestData(address, length);
}

}  // namespace impl

DeviceEncFX2::DeviceEncFX2(exception::ExceptionCarrier& carrier, TreeRegistry& registry,
                           const std::weak_ptr<DeviceID>& id, std::shared_ptr<platform::usb::Backend> backend,
                           const FeatureInitMapTable& featureInitMap)
    : QVBase(std::make_shared<impl::DeviceEncFX2Impl>("DeviceEncFX2", carrier, registry, id, std::move(backend),
                                                      featureInitMap)) {}

void DeviceEncFX2::setProgAlways(bool progAlways) { impl().setProgAlways(progAlways); }

impl::DeviceEncFX2Impl& DeviceEncFX2::impl() const { return implAs<impl::DeviceEncFX2Impl>(); }

}  // namespace tarnix
