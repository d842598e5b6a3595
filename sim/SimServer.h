#pragma once
#include "SimInstrument.h"

#include <thread>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnix {
namespace sim {

class SimConnection;

// start() found the socket path taken by an instrument that takes connections.
class SocketServed : public std::runtime_error {
public:
    explicit SocketServed(const std::string& path)
        : std::runtime_error("another simulator already serves " + path), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Makes an instrument reachable as a Unix socket: creating the socket plugs it
// in, removing it (stop, or the process ending) pulls it out. Serves any number
// of connections at once, each on its own thread.
//
// A path is claimed under the instrument folder's lock, which every simulator
// takes to claim one: a socket found there that takes connections is another
// instrument's and is never replaced; one that refuses them is left over by a
// simulator that ended without removing it, and is replaced. A simulator
// removes the socket at its path only while it is still its own.
class SimServer {
public:
    SimServer(std::shared_ptr<SimInstrument> instrument, std::string socketPath);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds and listens; the socket appears under its path only when it accepts
    // connections. Throws SocketServed when another instrument takes
    // connections at the path, std::runtime_error when anything else fails.
    void start();
    // Removes the socket (when it is still this one's), ends every connection
    // and waits for the threads.
    void stop();

    const std::string& socketPath() const { return path_; }
    SimInstrument& instrument() { return *instrument_; }

private:
    void acceptLoop();
    void serve(SimConnection& connection);

    // Under the folder's lock: takes the path (or throws), then listens there.
    void claimPath();
    void listenAtPath();
    bool socketStillOurs() const;

    std::shared_ptr<SimInstrument> instrument_;
    std::string path_;
    // The socket file this server made at path_, told from one made later.
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    struct Worker {
        std::shared_ptr<SimConnection> connection;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void reapFinished();

    std::mutex mutex_;  // guards workers_
    std::list<Worker> workers_;
};

// Directory for instrument sockets as the host finds them (QV_INSTRUMENT_DIR or
// the default), created when missing.
std::string prepareInstrumentDirectory(const std::string& directory);

}  // namespace sim
}  // namespace tarnix
