#pragma once
#include "platform/usb/DeviceHandle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnix {
namespace platform {
namespace usb {

// One step of a device-interface enumeration: a device path, or the error that
// this step reported (the enumeration goes on after it).
struct InterfaceEntry {
    std::string path;
    uint32_t error = kErrorSuccess;
    // Tells one plug-in at the path from the next: it differs once the
    // instrument was pulled out and plugged in again (0: not known).
    uint64_t plugIn = 0;
};

// What became of claiming an instrument for this process (Backend::claim), as
// a process claims a USB interface: while one process holds an instrument,
// another one's claim of it is refused, and an instrument that cannot be
// claimed is not used.
struct InstrumentClaim {
    // Keeps the claim while it lives; every claim of the same instrument in
    // this process shares it. Null when refused, when no claim could be made
    // and when there was nothing to claim.
    std::shared_ptr<void> hold;
    // Refused: another process holds the instrument.
    bool inUse = false;
    // That process's id, as the system tells it; 0 when it cannot be told.
    long holder = 0;
    // Why no claim could be made at all: an errno value, and in words (what
    // stands in the way and why, for the log).
    int error = 0;
    std::string why;

    // The instrument is not this process's: another one holds it, or no
    // claim could be made, so nobody could tell this process from another one
    // that uses it.
    bool notOurs() const { return inUse || error != 0; }
};

// What a knock at an instrument came to (Backend::knock).
enum class Knock {
    // It said something since it was asked (or ended the connection): it is
    // worth a probe now.
    answered,
    // It took the connection and has said nothing yet, nor read the
    // question (its process is stopped, or starts); the wait for a change
    // ends once it answers.
    waiting,
    // It read the question and has said nothing yet. An instrument answers
    // at once; one that keeps silent may have dropped the question (taken
    // while it started): it is asked anew on a new connection.
    taken,
    // It answered with bytes that are no instrument's answer: it is no
    // instrument (for now); asked again later.
    stranger,
    // It ended the connection without a word (its process ended, or it is
    // no instrument): asked again later.
    closed,
    // Its accept queue is full (its process has stopped): asked again later.
    busy,
    // Nobody listens at this plug-in (its process ended, or it does not
    // listen yet).
    refused,
    // The process has no descriptor left to ask with.
    unknown,
};

// Where instruments come from: the sockets of simulated instruments, or a
// scripted fake in tests. The server owns one (ServerContext) and hands it to
// the parts that enumerate and open instruments.
class Backend {
public:
    Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    virtual ~Backend() = default;

    // The present device interfaces of a class, in path order: only those
    // that answered as an instrument once, as a bus lists only the devices
    // of the class that it enumerated; whether each answers now is asked
    // apart (knock). Sets `error`
    // (and returns nothing) when the enumeration cannot be made at all;
    // kErrorAccessDenied says that the place where instruments appear cannot
    // be read (for now), which holds no instruments until it can.
    virtual std::vector<InterfaceEntry> enumerate(const std::string& classGuid, uint32_t& error) = 0;
    using PlugIn = std::pair<std::string, uint64_t>;  // device path, plug-in

    // Knocks at the instrument enumerated at `path` with `plugIn`: asks it,
    // without waiting, whether it answers, or tells what came of the knock
    // there. An answer is told once; a knock that waits costs no thread and
    // ends a waitForChange when it is answered. Without a way to ask:
    // answered.
    virtual Knock knock(const std::string& path, uint64_t plugIn);
    // Ends the knock at a plug-in, if any.
    virtual void forgetKnock(const PlugIn& plugIn);
    // Ends the knocks at every plug-in not in `present`.
    virtual void keepKnocks(const std::set<PlugIn>& present);
    // Waits until `until` for any knock at `plugIns` that waits to be
    // answered; true when one of them was answered by an instrument (or was
    // told already): bytes that are no answer bring nothing to probe.
    virtual bool waitForAnswers(const std::vector<PlugIn>& plugIns, std::chrono::steady_clock::time_point until);
    // Waits until `until` for the device interfaces that the last
    // enumeration saw appear to answer it (a bus asks a device that was
    // attached before it lists it); true when one did: the next enumeration
    // lists it. Without such asking: false at once.
    virtual bool waitForNewcomers(std::chrono::steady_clock::time_point until);
    // When the next enumeration has something to ask that no sign ends a
    // wait for (waitForChange); time_point::max() when nothing.
    virtual std::chrono::steady_clock::time_point nextLook() const;
    // How many descriptors the knocks hold now (see
    // platform::descriptorShares).
    virtual std::size_t knocksWaiting() const { return 0; }
    // Opens the instrument enumerated at `path` with `plugIn` (0: whatever is
    // at the path); null when it cannot be opened, also when another plug-in
    // has taken its place since: a handle always reaches the plug-in it was
    // opened for.
    virtual std::shared_ptr<DeviceHandle> open(const std::string& path, uint64_t plugIn) = 0;
    // Waits at most `timeout` for a sign that instruments came or went, or
    // that an instrument answered a knock; true when there was one. Without such signs it waits out the time. The wait
    // also ends, with false, when `wakeFd` (if not -1) becomes readable.
    virtual bool waitForChange(std::chrono::milliseconds timeout, int wakeFd = -1);
    // Whether the instrument enumerated at `path` with `plugIn` is still
    // plugged in there: false once its entry has gone or another plug-in took
    // its place. An instrument that merely does not answer is still plugged
    // in, and so is one whose entry only changed (a socket file whose mode
    // or links changed). Without a way to tell: true.
    virtual bool stillPlugged(const std::string& path, uint64_t plugIn);
    // Where instruments are looked for, for log lines (empty when it has no name).
    virtual std::string location() const { return std::string(); }
    // Claims the instrument at `path` for this process. Without a way to
    // claim: nothing is held and nothing refused.
    virtual InstrumentClaim claim(const std::string& path);
};

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
