/*
 * FakeDevice plays back scripted replies to control requests, reads and writes, recording each
 * call under one mutex. Each call turns its reply into an IoResult through finish, which either
 * completes the Overlapped before returning or parks it in running_ until completeRunning or
 * cancelIo completes it. FakeBackend keeps slots in the order added, for enumerate and open. It
 * also keeps per-path maps for knock answers, knock counts, waiting knocks and claims. A knock
 * whose set answer is waiting or taken is held in waiting_ and settles only when knocked again,
 * forgotten, or dropped by keepKnocks.
 */
#include "support/usb/FakeDevice.h"

#include "platform/usb/DriverCodes.h"

#include <algorithm>
#include <cstring>

namespace tarnix {
namespace platform {
namespace usb {

FakeDevice::FakeDevice() {
    // Unscripted reads report kErrorIoPending with the Overlapped already completed with this
    // timeout and zero bytes.
    readDefault_.error = kErrorSemaphoreTimeout;
    readDefault_.completion = Completion::pending;
}

void FakeDevice::pushControl(uint32_t function, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    controlScript_[function].push_back(std::move(reply));
}

void FakeDevice::setControlHandler(ControlHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    controlHandler_ = std::move(handler);
}

void FakeDevice::pushRead(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    readScript_.push_back(std::move(reply));
}

void FakeDevice::setReadDefault(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    readDefault_ = std::move(reply);
}

void FakeDevice::pushWrite(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeScript_.push_back(std::move(reply));
}

std::vector<FakeDevice::ControlCall> FakeDevice::controlCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controlCalls_;
}

std::vector<FakeDevice::ControlCall> FakeDevice::controlCalls(uint32_t function) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ControlCall> calls;
    for (const ControlCall& call : controlCalls_)
        if (call.function == function) calls.push_back(call);
    return calls;
}

std::vector<uint32_t> FakeDevice::readSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readSizes_;
}

std::vector<std::vector<uint8_t>> FakeDevice::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<uint8_t> FakeDevice::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::size_t FakeDevice::cancelCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
}

std::size_t FakeDevice::runningCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.size();
}

void FakeDevice::clearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    controlCalls_.clear();
    readSizes_.clear();
    writes_.clear();
    written_.clear();
    cancels_ = 0;
}

// Pops under the lock but calls complete after releasing it, so code woken by the completion can
// call back into this device without blocking on mutex_.
bool FakeDevice::completeRunning(uint32_t error, uint32_t bytes) {
    std::shared_ptr<Overlapped> overlapped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.empty()) return false;
        overlapped = running_.front();
        running_.pop_front();
    }
    overlapped->complete(error, bytes);
    return true;
}

// An immediate failure returns its error and byte count without completing the Overlapped; an
// immediate success completes it and also returns the bytes. A pending reply completes it with the
// reply's error yet returns kErrorIoPending and 0 bytes.
IoResult FakeDevice::finish(const Reply& reply, uint32_t bytes, const std::shared_ptr<Overlapped>& overlapped) {
    switch (reply.completion) {
    case Completion::immediate:
        if (reply.error != kErrorSuccess) return IoResult{reply.error, bytes};
        overlapped->complete(kErrorSuccess, bytes);
        return IoResult{kErrorSuccess, bytes};
    case Completion::pending:
        overlapped->complete(reply.error, bytes);
        return IoResult{kErrorIoPending, 0};
    // Falls out of the switch so the Overlapped is queued in running_.
    case Completion::never:
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_.push_back(overlapped);
    return IoResult{kErrorIoPending, 0};
}

IoResult FakeDevice::deviceIoControl(uint32_t code, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                     uint32_t outputLength, const std::shared_ptr<Overlapped>& overlapped) {
    // Scripts, records and handler calls are keyed by this function, not by the whole code.
    const uint32_t function = controlFunction(code);
    // A null input is recorded as empty whatever inputLength says.
    const std::vector<uint8_t> in(input, input + (input ? inputLength : 0));
    Reply reply;
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        controlCalls_.push_back(ControlCall{function, in});
        auto script = controlScript_.find(function);
        // A scripted reply wins; the handler, or else the zero-filled default answer, is used only
        // once that function's script is empty.
        if (script != controlScript_.end() && !script->second.empty()) {
            reply = script->second.front();
            script->second.pop_front();
        } else {
            handler = controlHandler_;
            reply.data.assign(kControlAnswerSize, 0);
        }
    }
    // Runs outside the lock, so the handler may push scripts or read records without deadlocking;
    // its reply replaces the default entirely.
    if (handler) reply = handler(function, in);
    // Copies at most the caller's buffer: outputLength 4 with an 8-byte reply copies and reports 4
    // bytes.
    const uint32_t answered = std::min<uint32_t>(outputLength, static_cast<uint32_t>(reply.data.size()));
    if (output && answered) std::memcpy(output, reply.data.data(), answered);
    return finish(reply, answered, overlapped);
}

IoResult FakeDevice::readFile(uint8_t* data, uint32_t length, const std::shared_ptr<Overlapped>& overlapped) {
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readSizes_.push_back(length);
        if (!readScript_.empty()) {
            reply = readScript_.front();
            readScript_.pop_front();
        } else {
            reply = readDefault_;
        }
    }
    // A read of length 64 against a 10-byte reply delivers and reports 10; an empty reply delivers
    // nothing.
    const uint32_t delivered = std::min<uint32_t>(length, static_cast<uint32_t>(reply.data.size()));
    if (delivered) std::memcpy(data, reply.data.data(), delivered);
    return finish(reply, delivered, overlapped);
}

IoResult FakeDevice::writeFile(const uint8_t* data, uint32_t length, const std::shared_ptr<Overlapped>& overlapped) {
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every write is recorded before its script is consulted, whatever it returns.
        writes_.emplace_back(data, data + length);
        if (!writeScript_.empty()) {
            reply = writeScript_.front();
            writeScript_.pop_front();
        }
        // A default reply is immediate success, so unscripted writes count fully; a successful
        // pending write counts too, but one that never completes does not.
        if (reply.error == kErrorSuccess && reply.completion != Completion::never)
            written_.insert(written_.end(), data, data + length);
    }
    // A failed write reports 0 bytes, so an immediate failure returns its error with 0.
    return finish(reply, reply.error == kErrorSuccess ? length : 0, overlapped);
}

// Every call is counted, even when nothing runs. Swapping empties running_ at once, and all taken
// operations are aborted outside the lock. The call always reports success.
uint32_t FakeDevice::cancelIo() {
    std::deque<std::shared_ptr<Overlapped>> cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++cancels_;
        cancelled.swap(running_);
    }
    for (auto& overlapped : cancelled) overlapped->complete(kErrorOperationAborted, 0);
    return kErrorSuccess;
}

// Plug-in numbers rise with each add starting at 1, so a path removed and added again gets a new
// number; open with an older number then finds nothing.
void FakeBackend::add(const std::string& path, std::shared_ptr<FakeDevice> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(Slot{InterfaceEntry{path, kErrorSuccess, ++plugIns_}, std::move(device)});
}

// Drops every slot with this path, hidden ones included; knock, claim and waiting state for the
// path stay.
void FakeBackend::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.erase(std::remove_if(slots_.begin(), slots_.end(),
                                [&](const Slot& slot) { return slot.entry.path == path; }),
                 slots_.end());
}

void FakeBackend::setHidden(const std::string& path, bool hidden) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : slots_)
        if (slot.entry.path == path) slot.hidden = hidden;
}

void FakeBackend::addEnumerationError(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This slot has an empty path and no device; open never returns it because its error is not
    // success.
    slots_.push_back(Slot{InterfaceEntry{std::string(), error}, nullptr});
}

void FakeBackend::setEnumerationFailure(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = error;
}

// The class argument is ignored; a set failure returns no entries at all, error slots included.
std::vector<InterfaceEntry> FakeBackend::enumerate(const std::string&, uint32_t& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error = failure_;
    std::vector<InterfaceEntry> entries;
    if (error != kErrorSuccess) return entries;
    for (const Slot& slot : slots_)
        if (!slot.hidden) entries.push_back(slot.entry);
    return entries;
}

void FakeBackend::setKnock(const std::string& path, Knock answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    knockAnswers_[path] = answer;
}

std::size_t FakeBackend::knocks(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = knocks_.find(path);
    return found == knocks_.end() ? 0 : found->second;
}

// Example: with taken set, the first knock counts 1, stores taken and returns waiting; later
// knocks return taken. With waiting set, a knock returns waiting; once answered is set, the next
// knock erases the wait and returns answered, the count staying 1.
Knock FakeBackend::knock(const std::string& path, uint64_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto set = knockAnswers_.find(path);
    const Knock answer = set == knockAnswers_.end() ? Knock::answered : set->second;
    const auto waited = waiting_.find(path);
    if (waited != waiting_.end()) {
        // A question read stays unanswered; one unread is answered as the
        // instrument answers now.
        if (waited->second == Knock::taken || answer == Knock::waiting) return waited->second;
        // A wait whose question was unread turns taken when taken is set, and stays so even if the
        // answer changes later.
        if (answer == Knock::taken) return waited->second = Knock::taken;
        waiting_.erase(waited);
        return answer;
    }
    ++knocks_[path];
    if (answer == Knock::waiting || answer == Knock::taken) {
        // Its question has just gone: it tells whether it was read when
        // asked again.
        waiting_[path] = answer;
        return Knock::waiting;
    }
    return answer;
}

// Only the path is used, so any plug-in number clears the wait; the next knock is counted anew.
void FakeBackend::forgetKnock(const PlugIn& plugIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(plugIn.first);
}

// Waits survive only for paths present under some plug-in number; the number itself is not
// compared.
void FakeBackend::keepKnocks(const std::set<PlugIn>& present) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto path = waiting_.begin(); path != waiting_.end();) {
        const bool kept = std::any_of(present.begin(), present.end(),
                                      [&](const PlugIn& plugIn) { return plugIn.first == path->first; });
        path = kept ? std::next(path) : waiting_.erase(path);
    }
}

// Never waits and ignores the deadline. The result is true when any listed path's answer is
// answered or unset and its question was not dropped as taken.
bool FakeBackend::waitForAnswers(const std::vector<PlugIn>& plugIns, std::chrono::steady_clock::time_point) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(plugIns.begin(), plugIns.end(), [&](const PlugIn& plugIn) {
        const auto set = knockAnswers_.find(plugIn.first);
        const auto waited = waiting_.find(plugIn.first);
        const bool dropped = waited != waiting_.end() && waited->second == Knock::taken;
        return !dropped && (set == knockAnswers_.end() || set->second == Knock::answered);
    });
}

// Returns the first matching slot's device, which is null for a path added with no device; plugIn
// 0 matches any number.
std::shared_ptr<DeviceHandle> FakeBackend::open(const std::string& path, uint64_t plugIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& slot : slots_)
        if (slot.entry.error == kErrorSuccess && slot.entry.path == path && (plugIn == 0 || slot.entry.plugIn == plugIn))
            return slot.device;
    return nullptr;
}

void FakeBackend::setClaim(const std::string& path, InstrumentClaim claim) {
    std::lock_guard<std::mutex> lock(mutex_);
    claims_[path] = std::move(claim);
}

InstrumentClaim FakeBackend::claim(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto scripted = claims_.find(path);
    // An unscripted path gets a default-constructed claim.
    return scripted == claims_.end() ? InstrumentClaim() : scripted->second;
}

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
