#pragma once
// Starts the qvServer program on a free port for a test and waits until it
// serves its own tree.
#include "ListeningPorts.h"
#include "ServerProcess.h"
#include "ServerTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnix {
namespace test {

// The server runs with "--endless false" (a key press ends it) and the extra
// arguments; `port` is set to its port.
inline std::unique_ptr<ServerProcess> startServer(uint16_t& port, std::vector<std::string> extra = {}) {
    using namespace std::chrono_literals;
    std::unique_ptr<ServerProcess> server;
    // A parallel test may pick the same port at the same moment: the server
    // that loses it ends, and this one is tried again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        std::vector<std::string> args{"-p", std::to_string(port), "--endless", "false"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(args);
        bool ready = false;
        // Ready once it holds the port itself and the tree "QV" exists: the
        // listener may greet a moment before. The first line after `ls` is
        // the listing's first, or the empty line of the `pwd` behind it while
        // there is no listing yet.
        waitUntil(
            [&] {
                if (!server->running()) return true;
                if (!listensOn(server->pid(), port)) return false;
                TestClient probe(port);
                if (!probe.waitFor("\r\n", 5s)) return false;
                probe.clear();
                ready = probe.send("ls\npwd\n") && probe.waitFor("\n", 5s) &&
                        probe.received().compare(0, 3, "QV\n") == 0;
                return ready;
            },
            30s);
        if (ready || server->running()) break;
    }
    EXPECT_TRUE(server->running() && listensOn(server->pid(), port))
        << "qvServer did not serve on port " << port << ":\n"
        << server->err();
    return server;
}

}  // namespace test
}  // namespace tarnix
