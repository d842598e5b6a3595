#pragma once
#include "core/component/WorkerPool.h"
#include "core/fifo/MappingCache.h"
#include "core/tree/TreeRegistry.h"
#include "platform/usb/UsbBackend.h"
#include "server/session/ProtocolTable.h"
#include "server/session/SessionIds.h"
#include "server/session/SessionOutput.h"

#include <atomic>
#include <memory>

namespace tarnix {

// The state one server shares among its parts: the trees with their locks,
// sessions and hooks (TreeRegistry), the client protocols, the session ids,
// the threads and write-FIFO memory kept for the next session, and the
// back-end through which instruments are found and opened. The server
// owns it and hands it to each part it makes (listener, sessions, dispatcher,
// server node, device groups and their devices), which keep a reference; it
// outlives them all. Nothing of it is process-wide, so
// two servers (or a test and its stand-ins) can live in one process.
class ServerContext {
public:
    // Write FIFOs of ended sessions are kept when touched in at most this
    // many bytes, while the pages the kept ones hold come to at most this
    // budget (8,192 FIFOs that sent a greeting); at the server's passes all
    // but this many go, so that a crowd's FIFOs are unmapped there, one
    // after another, not by its sessions all at once.
    static constexpr std::size_t kKeptSessionFifoTouch = 128 * 1024;
    static constexpr std::size_t kKeptSessionFifoBudget = 32 * 1024 * 1024;
    static constexpr std::size_t kKeptSessionFifos = 64;

    // Without a back-end: the sockets of the instrument directory.
    explicit ServerContext(std::shared_ptr<platform::usb::Backend> usbBackend = nullptr);
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    TreeRegistry& treeRegistry() { return treeRegistry_; }
    ProtocolTable& protocols() { return protocols_; }
    SessionIds& sessionIds() { return sessionIds_; }
    WorkerPool& sessionWorkers() { return sessionWorkers_; }
    MappingCache& sessionFifoMemory() { return sessionFifoMemory_; }
    const std::shared_ptr<platform::usb::Backend>& usbBackend() const { return usbBackend_; }
    // The sessions waiting for an answer that another thread owes them,
    // asleep or looking (SessionWait): while many do, the threads that hand
    // answers over wake one session after another.
    std::atomic<int>& sessionsAwaitingAnswers() { return sessionsAwaitingAnswers_; }

private:
    TreeRegistry treeRegistry_;
    ProtocolTable protocols_;
    SessionIds sessionIds_;
    // Write FIFOs of ended sessions that sent little (the greeting, a few
    // answers), for the next sessions.
    MappingCache sessionFifoMemory_{SessionOutput::kFifoBytes, kKeptSessionFifoTouch, kKeptSessionFifoBudget};
    // Last among the parts that sessions use: its end waits for the loops
    // still on its threads.
    WorkerPool sessionWorkers_;
    const std::shared_ptr<platform::usb::Backend> usbBackend_;
    std::atomic<int> sessionsAwaitingAnswers_{0};
};

}  // namespace tarnix
