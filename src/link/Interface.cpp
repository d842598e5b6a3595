/*
 * Gives access to one USB instrument through its driver. HardwareDeviceInfo keeps an enumeration
 * snapshot of one interface class; openDevice walks it for the device path of a DeviceID_USB,
 * opens that path and shares the handle with the two read and two write buffers. Time-outs can be
 * set at any time: they are stored, and sent as control requests once a handle exists. Destruction
 * releases the buffers before cancelling the handle's remaining transfers.
 */
#include "link/Interface.h"

#include "platform/endian/ByteOrder.h"
#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "link/DeviceID.h"
#include "link/IOExceptions.h"

#include <boost/format.hpp>

#include <cerrno>

namespace tarnix {
namespace detail {

namespace usb = platform::usb;

HardwareDeviceInfo::HardwareDeviceInfo(std::string classGuid, std::shared_ptr<usb::Backend> backend)
    : classGuid_(std::move(classGuid)), backend_(std::move(backend)) {
    recreate();
}

HardwareDeviceInfo::HardwareDeviceInfo(std::shared_ptr<const usb::DeviceInfoSet> snapshot)
    : backend_(snapshot ? snapshot->backend() : nullptr), set_(std::move(snapshot)) {}

// Dropping the old set first means a failed create leaves valid() false. The create error sets
// both flags. Without a backend nothing is enumerated and both flags stay false.
bool HardwareDeviceInfo::recreate() {
    set_.reset();
    uint32_t error = usb::kErrorSuccess;
    if (backend_) set_ = usb::DeviceInfoSet::create(backend_, classGuid_, error);
    unreadable_ = error == usb::kErrorAccessDenied;
    outOfDescriptors_ = error == usb::kErrorTooManyOpenFiles;
    return set_ != nullptr;
}

// Takes two calls: the first, with no buffer, must report insufficient buffer and the needed size;
// the second fills data_ of exactly that size. Any other result throws.
DeviceInterfaceDetail::DeviceInterfaceDetail(const usb::DeviceInfoSet& set, uint32_t index) {
    uint32_t required = 0;
    if (set.interfaceDetail(index, nullptr, 0, required) != usb::kErrorInsufficientBuffer)
        QV_THROW(QVIOInternalException("SetupDiGetDeviceInterfaceDetail cannot determine size."));
    data_.assign(required, 0);
    if (set.interfaceDetail(index, data_.data(), required, required) != usb::kErrorSuccess)
        QV_THROW(QVIOInternalException("SetupDiGetDeviceInterfaceDetail cannot assign structure."));
}

Interface::Interface(std::shared_ptr<usb::Backend> backend)
    : classGuid_(kLQ3InterfaceGuid),
      deviceInfo_(classGuid_, std::move(backend)),
      currentRead_(new ReadBuffer_USB_Win),
      otherRead_(new ReadBuffer_USB_Win),
      currentWrite_(new WriteBuffer_USB_Win),
      otherWrite_(new WriteBuffer_USB_Win) {
    // A null backend or a failed enumeration makes construction throw.
    if (!deviceInfo_.valid()) QV_THROW(QVIOInternalException());
}

Interface::Interface(std::shared_ptr<const usb::DeviceInfoSet> snapshot)
    : classGuid_(kLQ3InterfaceGuid),
      deviceInfo_(std::move(snapshot)),
      currentRead_(new ReadBuffer_USB_Win),
      otherRead_(new ReadBuffer_USB_Win),
      currentWrite_(new WriteBuffer_USB_Win),
      otherWrite_(new WriteBuffer_USB_Win) {
    // Throws as well when the snapshot is null.
    if (!deviceInfo_.valid()) QV_THROW(QVIOInternalException());
}

Interface::~Interface() {
    // Buffers first: each cancels its own transfer while the handle still lives.
    currentRead_.reset();
    otherRead_.reset();
    currentWrite_.reset();
    otherWrite_.reset();
    // A QVIOException from the cancel is logged, so it never leaves the destructor.
    try {
        cancelAll();
    } catch (const QVIOException& e) {
        QVLOG(logging::error) << "Caught an exception during cancelling all pending transfers. "
                              << "This may result in resource leakage. " << e.what();
    }
}

void Interface::openDevice(const DeviceID& id) {
    const auto* usbId = dynamic_cast<const DeviceID_USB*>(&id);
    const usb::DeviceInfoSet* set = deviceInfo_.set();
    if (!usbId || !set)
        QV_THROW(QVIOInternalException("The specified device could not be found. Was it disconnected meanwhile?"));
    // Indexes run up to kMaxEnumerationIndex. The end of the list throws not-found, an error on
    // one index is logged and skipped, and running past the bound throws a serious error.
    for (uint32_t index = 0; index < kMaxEnumerationIndex; ++index) {
        const uint32_t error = set->enumInterface(index);
        if (error == usb::kErrorNoMoreItems)
            QV_THROW(
                QVIOInternalException("The specified device could not be found. Was it disconnected meanwhile?"));
        if (error != usb::kErrorSuccess) {
            QVLOG_LIMITED(logging::error) << "Could not enumerate a device " << index
                                  << " with correct GUID. This might be the result of a device "
                                  << "disconnect or a device problem. "
                                  << "Please report this problem if the issue persists.";
            continue;
        }
        // Reading the path throws on failure, which ends the search.
        if (DeviceInterfaceDetail(*set, index).devicePath() != usbId->devicePath()) continue;
        std::shared_ptr<HandleUSB> handle = set->backend()->open(usbId->devicePath(), usbId->plugIn());
        // Exhausted descriptors, told apart by errno, throw their own exception; any other open
        // failure tries the next index.
        if (!handle && (errno == EMFILE || errno == ENFILE))
            QV_THROW(QVIOOutOfDescriptorsException("No descriptor left to open the device."));
        if (!handle) {
            QVLOG_LIMITED(logging::error) << "Invalid handle detected. " << "Was the device disconnected?";
            continue;
        }
        handle_ = std::move(handle);
        interfaceIndex_ = index;
        // Time-outs set before opening were only stored; they reach the driver now that a handle
        // exists.
        setReadTimeout(readTimeoutMs_);
        setWriteTimeout(writeTimeoutMs_);
        currentRead_->setHandle(handle_);
        otherRead_->setHandle(handle_);
        currentWrite_->setHandle(handle_);
        otherWrite_->setHandle(handle_);
        return;
    }
    QV_THROW(QVIOInternalException("Serious error during device enumeration."));
}

// An immediate success must return exactly kIoctlAnswerSize bytes; a pending request is waited for
// and its overlapped result fetched. A semaphore time-out becomes QVIOTimeoutException, and any
// other error code becomes QVIOInternalException.
void Interface::transferIOCTL(uint32_t code, const uint8_t* input, uint32_t inputLength, IoctlAnswer& answer) {
    if (!handle_) QV_THROW(QVIOInternalException("Invalid handle detected. Was the device disconnected?"));
    control_.prepare();
    const usb::IoResult started = handle_->deviceIoControl(code, inputLength ? input : nullptr, inputLength,
                                                           answer.data(), kIoctlAnswerSize, control_.overlapped);
    uint32_t error = started.error;
    if (error == usb::kErrorSuccess) {
        if (started.bytes != kIoctlAnswerSize)
            QV_THROW(QVIOSizeException("Register read with IOCTL returned not enough data."));
        return;
    }
    if (error == usb::kErrorIoPending) {
        waitWhilePending(control_, handle_.get(), "IOCTL");
        const usb::IoResult finished = HandleUSB::getOverlappedResult(*control_.overlapped, true);
        if (finished.error == usb::kErrorSuccess) return;
        error = finished.error;
    }
    if (error == usb::kErrorSemaphoreTimeout) QV_THROW(QVIOTimeoutException(static_cast<int32_t>(error)));
    QV_THROW(QVIOInternalException(static_cast<int32_t>(error)));
}

void Interface::setTimeout(uint32_t function, uint32_t millis) {
    uint8_t input[4];
    // Written little-endian in 100 ns units, so 2000 ms becomes 20,000,000; above 429,496 ms the
    // product wraps in 32 bits.
    le::put32(input, millis * 10000u);  // units of 100 ns
    IoctlAnswer answer{};
    transferIOCTL(controlCode(function), input, sizeof input, answer);
}

// Stored even without a handle, so openDevice sends it later.
void Interface::setReadTimeout(uint32_t millis) {
    readTimeoutMs_ = millis;
    if (handle_) setTimeout(usb::kFnSetReadTimeout, millis);
}

void Interface::setWriteTimeout(uint32_t millis) {
    writeTimeoutMs_ = millis;
    if (handle_) setTimeout(usb::kFnSetWriteTimeout, millis);
}

void Interface::setCompletionPriority(platform::ThreadPriority priority) {
    if (handle_) handle_->setCompletionPriority(priority);
}

// Without a handle there is nothing to cancel.
void Interface::cancelAll() {
    if (!handle_) return;
    const uint32_t error = handle_->cancelIo();
    if (error != usb::kErrorSuccess) {
        QVLOG_LIMITED(logging::error) << boost::format("Error %d during read cancel.") % error;
    }
}

}  // namespace detail
}  // namespace tarnix
