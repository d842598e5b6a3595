#pragma once
#include "platform/usb/UsbBackend.h"
#include "platform/usb/WireProtocol.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnix {
namespace platform {
namespace usb {

// The knocks of the socket backend (Backend::knock): for each instrument
// asked, a connection that has sent it one harmless control request (its
// versions) and waits for the answer. The waiting connections sit in one
// epoll set and no thread waits on them: fd() is part of the wait for a
// change of the instrument folder, so an instrument's answer ends that wait
// as a new socket does. A knock that is never answered costs its descriptor
// and nothing else, for as long as it waits; one that is answered (with the
// header of an answer to its request, or with bytes that are none), or whose
// connection ended, is told once and forgotten. Asked again while it waits,
// a knock tells whether its question has been read meanwhile.
//
// Thread-safe: the device list knocks under its group's lock, the server
// thread and a client's update wait for answers without it.
class InstrumentKnocks {
public:
    using Key = std::pair<std::string, uint64_t>;  // device path, plug-in

    InstrumentKnocks();
    ~InstrumentKnocks();
    InstrumentKnocks(const InstrumentKnocks&) = delete;
    InstrumentKnocks& operator=(const InstrumentKnocks&) = delete;

    // Knocks at the instrument, or tells what came of the knock there (one
    // that still waits: waiting, or taken once its question was read).
    // Refused and busy are told at once and not kept.
    Knock knock(const std::string& path, uint64_t plugIn);
    // What came of the knock at a plug-in as of the last collect(), without
    // a look for more: as knock() for a knock that waits, whose question is
    // looked at (taken or waiting) only when `askWhetherRead`; closed for a
    // plug-in without a knock.
    Knock heard(const Key& key, bool askWhetherRead);
    // Closes the knock of a plug-in, if any: it is asked anew when next knocked.
    void forget(const Key& key);
    // Forgets every plug-in not in `present`.
    void keepOnly(const std::set<Key>& present);
    // How many knocks wait, each holding a descriptor.
    std::size_t waiting() const;
    // Readable while an answer waits to be taken; -1 without an epoll set.
    int fd() const { return epoll_; }
    // Takes the answers that came; true when an instrument's did. Bytes
    // that are no answer, or an end without a word, are told at the next
    // knock there: they bring nothing to probe, and need no look of their own.
    bool collect();
    // Waits until `until` for any of `keys` that waits to be answered; true
    // when one of them was, by an instrument.
    bool waitForAnswers(const std::vector<Key>& keys, std::chrono::steady_clock::time_point until);

private:
    struct Entry {
        int fd = -1;  // while waiting
        Knock state = Knock::waiting;
        // The first bytes of the answer, while they come.
        std::array<uint8_t, wire::kHeaderSize> answer{};
        std::size_t heard = 0;
    };

    // Needs mutex_.
    bool collectLocked();
    // What came of a knock that is kept (forgotten once told); needs mutex_.
    Knock tellLocked(std::map<Key, Entry>::iterator found, bool askWhetherRead);
    void close(Entry& entry);
    // Takes what came on a waiting knock's connection: what it came to, or
    // waiting while that cannot be told yet.
    static Knock hear(Entry& entry);
    // Connects and asks; what became of it.
    Knock start(const std::string& path, Entry& entry);

    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::map<int, Key> byDescriptor_;
    int epoll_;
};

}  // namespace usb
}  // namespace platform
}  // namespace tarnix
