#pragma once
#include "core/component/QVBaseImpl.h"
#include "platform/net/WakeEvent.h"
#include "platform/net/Socket.h"

#include <shared_mutex>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>
#include <mutex>

namespace tarnix {

class ServerContext;

namespace impl {

class ListenerImpl : public QVBaseImpl {
public:
    // Wait after a failure before the next try.
    static constexpr int kPassWaitMs = 100;
    // Longest wait of an idle pass for a client; a change of the settings or
    // a stop ends it at once.
    static constexpr int kIdleWaitMs = 1000;
    // Room for many clients connecting at once: a full backlog makes the
    // system drop connection attempts, which clients retry only after
    // seconds. The system caps it at its own maximum.
    static constexpr int kBacklog = SOMAXCONN;
    // Clients taken in one pass: between passes the thread reaps the
    // sessions that ended, also while clients keep coming.
    static constexpr int kAcceptsPerPass = 64;
    // Descriptors a session holds (its socket, wake event and epoll set),
    // and those an accept leaves to the rest of the server near the
    // descriptor limit: a look at the instrument folder, a knock, a probe, a
    // new log file.
    static constexpr std::size_t kSessionDescriptors = 3;
    static constexpr std::size_t kSpareDescriptors = 16;
    static constexpr std::chrono::milliseconds kRecountEvery{1000};
    static constexpr std::chrono::milliseconds kRecountAfterRefusal{10};

    ListenerImpl(exception::ExceptionCarrier& carrier, ServerContext& context);
    ~ListenerImpl() override;

    void pre() override;
    void run() override;
    void stop() override;

    void setOpenOverride(int32_t value);
    void setPort(uint16_t port);
    int32_t getOpenOverride() const;
    uint16_t getPort() const;
    bool waitForSettingsApplied(std::chrono::milliseconds timeout) const;

    // Opens the listening socket with the current settings unless one is
    // open. Throws QVSocketException when a step fails.
    void openSocket();

private:
    // Whether a session has stopped and waits to be reaped.
    bool childrenEnding() const;
    // With the settings lock held exclusively.
    void applySettingsLocked();
    void acceptWaitingClients();
    // Whether a client may be accepted now without leaving the server short
    // of descriptors for its own work. Near the limit it reckons what is
    // open from its last count and the sessions made since, counting again
    // (a count costs a system call per few dozen descriptors) once a second,
    // or when the reckoning leaves no room, at most every kRecountAfterRefusal.
    bool descriptorsToSpare(std::size_t limit);
    // Makes and starts the session of an accepted client; a client whose
    // session cannot get what it needs is refused (its connection closed)
    // with one line in the log.
    void startSession(platform::Socket client);
    void markApplied(uint32_t counter);
    // Logs, as the log files' heading, the port it now listens on (once per
    // port), the process id and the instrument folder.
    void announceListening();

    ServerContext& context_;
    mutable std::shared_mutex settingsLock_;
    // Ends the idle wait for a change of the settings or a stop.
    platform::WakeEvent wake_;
    std::atomic<uint32_t> settingsCounter_{1};
    std::atomic<uint32_t> appliedCounter_{0};
    int32_t openOverride_ = 0;
    uint16_t port_ = 8005;

    // Listener thread only (and destruction).
    platform::Socket listening_;
    uint16_t listeningPort_ = 0;
    bool listeningAny_ = false;
    uint16_t announcedPort_ = 0;
    // The last count of open descriptors: how many, when, and the sessions
    // made since (each holds kSessionDescriptors more; one that ended since
    // is reckoned as open until the next count: the number of sessions says
    // nothing, as those that had ended at the count and are reaped later
    // make room in it for as many new ones). Whether the last pass left
    // clients waiting for descriptors.
    std::size_t openAtCount_ = 0;
    std::chrono::steady_clock::time_point countedAt_;
    std::size_t madeSinceCount_ = 0;
    bool waitingForDescriptors_ = false;

    mutable std::mutex appliedMutex_;
    mutable std::condition_variable appliedChanged_;
};

}  // namespace impl
}  // namespace tarnix
