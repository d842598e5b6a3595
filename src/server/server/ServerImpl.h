#pragma once
#include "core/component/QVBaseImpl.h"
#include "platform/net/WakeEvent.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnix {

class DeviceGroup;
class Dispatcher;
class Listener;
class ServerNode;
class ServerContext;

namespace impl {

// Holds the server's context. A base of the server ahead of the component
// base, so that the context is made before and destroyed after the child list:
// whichever way the server goes, its children (which refer to the context) are
// gone before the context is, also when its constructor fails half-way.
class ServerContextHolder {
protected:
    explicit ServerContextHolder(std::shared_ptr<ServerContext> context);
    const std::shared_ptr<ServerContext> context_;
};

class ServerImpl : private ServerContextHolder, public QVBaseImpl {
public:
    // Without a context the server makes one of its own.
    ServerImpl(exception::ExceptionCarrier& childCarrier, exception::ExceptionCarrier& ownCarrier,
               std::shared_ptr<ServerContext> context = nullptr);
    ~ServerImpl() override;

    void pre() override;
    void run() override;
    // Also ends the rest between two passes at once.
    void stop() override;

    void configure(uint16_t port, bool progAlways, int32_t openOverride);
    // A client's device update: asks every device group for new devices,
    // starts them and makes them children, also those that answer at once
    // when asked now; one that does not answer at once is left to the server
    // thread. Runs on session threads, one update at a time with those of
    // the server thread.
    void updateDevices();

    // Adds a further device group (before start).
    void addDeviceGroup(const std::shared_ptr<DeviceGroup>& group);

    const std::shared_ptr<Listener>& listener() const { return listener_; }
    const std::shared_ptr<ServerNode>& serverNode() const { return serverNode_; }
    const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
    exception::ExceptionCarrier& childCarrier() const { return childCarrier_; }
    ServerContext& context() const { return *context_; }

private:
    // One update: instruments still being probed are left to a later one.
    void updateDevicesOnce();
    // Waits briefly for what the last update asked of the instruments; true
    // when any of them answered or a probe ended.
    bool waitForPromptAnswers();
    // When a device group next has an instrument to ask again.
    std::chrono::steady_clock::time_point nextLook();

    std::shared_ptr<DeviceGroup> deviceGroup_;
    std::vector<std::shared_ptr<DeviceGroup>> deviceGroups_;
    std::shared_ptr<Dispatcher> dispatcher_;
    exception::ExceptionCarrier& childCarrier_;
    std::shared_ptr<ServerNode> serverNode_;
    std::shared_ptr<Listener> listener_;
    // Ends the rest between two passes: a stop, or a probe that found an
    // instrument (probeFound_).
    platform::WakeEvent wake_;
    std::atomic<bool> probeFound_{false};
    std::mutex updateMutex_;
    bool lookAgainSoon_ = false;
    // The children at the last pass: fewer now means a device object left.
    std::size_t childrenBefore_ = 0;
};

}  // namespace impl
}  // namespace tarnix
