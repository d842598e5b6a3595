#include "server/program/ServerMain.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "core/QVException.h"
#include "core/component/ExceptionCarrier.h"
#include "platform/fs/TempDirectory.h"
#include "platform/process/ConsoleKey.h"
#include "platform/process/DescriptorLimit.h"
#include "platform/process/FreeMemory.h"
#include "platform/thread/ThreadPriority.h"
#include "server/program/CommandLine.h"
#include "server/program/QVInstanceTracker.h"
#include "server/server/Server.h"

#include <boost/exception/diagnostic_information.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace tarnix {
namespace {

constexpr auto kMainLoopInterval = std::chrono::seconds(1);
constexpr auto kShutdownPoll = std::chrono::milliseconds(1);

// As every failure that reaches main.
constexpr int kBadCommandLine = 1;

// The limit of open descriptors decides how many clients the server takes
// beside the sockets of the instrument folder: said as it starts.
void logDescriptorLimit(std::size_t before) {
    const std::size_t limit = platform::descriptorLimit();
    const platform::DescriptorShares shares = platform::descriptorShares(limit);
    QVLOG(logging::status) << "Open file descriptor limit " << limit
                           << (limit != before ? " (raised from " + std::to_string(before) + ")" : std::string())
                           << ": up to " << shares.knocks << " for asking the instrument folder's sockets, "
                           << shares.sessions << " for client sessions.";
}

// Runs the server until a key press (when not endless) or a failure of the
// server thread, which is rethrown here. Help, a bad command line and another
// running instance end the program without running the server; the result
// is the exit code for those ends.
int runServer(int argc, char** argv, const std::shared_ptr<Server>& server,
               exception::ExceptionCarrier& childCarrier, exception::ExceptionCarrier& ownCarrier,
               std::size_t descriptorLimitBefore) {
    setServerInstance(server);
    std::cout << Server::getVersionString() << std::endl;

    QVInstanceTracker guard;
    if (!guard.isOnlyInstance()) {
        QVLOG(logging::status) << "There is already an instance of this application running!";
        return 0;
    }

    ServerOptions options;
    {
        const auto table = serverOptionTable();
        try {
            options = parseServerOptions(argc, argv, table);
        } catch (const boost::program_options::error& bad) {
            // The option library's text names the option; one line is enough.
            std::cerr << "qvServer: " << bad.what() << "; see qvServer -h for the options." << std::endl;
            return kBadCommandLine;
        }
        if (options.help) {
            std::cout << table;
            printHelpEpilogue(std::cout, server->instrumentFolder(), platform::userTempDirectory());
            return 0;
        }
    }
    if (options.version) std::cout << Server::getVersionString() << "\n";
    if (options.progAlways) std::cout << "Prog-always option set.\n";
    int32_t openOverride = 0;
    if (options.openOverride) {
        std::cout << "Open-override option set.\n";
        openOverride = 1;
    }
    logging::setLogLevel(options.debug);
    logDescriptorLimit(descriptorLimitBefore);
    server->configure(options.port, options.progAlways, openOverride);
    server->start();

    for (;;) {
        if (!options.endless && platform::consoleKeyWaiting()) break;
        boost::exception_ptr failure;
        if (ownCarrier.take(failure)) {
            QVLOG(logging::debug) << "Caught exception in a thread. Will rethrow.";
            // Threads failing from now on must not block on a full carrier.
            childCarrier.close();
            ownCarrier.close();
            server->stop();
            boost::rethrow_exception(failure);
        }
        // A key press ends the wait at once: the stop begins when it is asked for.
        if (options.endless)
            std::this_thread::sleep_for(kMainLoopInterval);
        else
            platform::waitForConsoleKey(kMainLoopInterval);
    }
    server->stop();
    guard.release();
    return 0;
}

// Waits until every worker thread has ended, reporting the exceptions that
// are still carried.
void waitForThreads(Server& server, exception::ExceptionCarrier& childCarrier,
                    exception::ExceptionCarrier& ownCarrier) {
    while (!server.isFinished()) {
        boost::exception_ptr left;
        if (ownCarrier.take(left)) logErrorBanner(left);
        if (childCarrier.take(left)) logErrorBanner(left);
        server.stop();
        std::this_thread::sleep_for(kShutdownPoll);
    }
}

}  // namespace

int serverMain(int argc, char** argv) {
    int exitCode = 0;
    try {
        // Before anything takes its share of them: a login shell's 1,024
        // descriptors are a few hundred clients.
        const std::size_t descriptorLimitBefore = platform::raiseDescriptorLimit();
        // Now, while main is the only thread: a crowd of clients then opens
        // descriptors without waiting for the table to grow.
        platform::reserveDescriptorTable();
        // Before any thread allocates: a crowd of new threads then shares
        // the C library's pools instead of making and growing one each.
        platform::limitMemoryPools();
        // Before any thread is made: a session thread made by the listener
        // (at the lowest priority) starts as a normal thread.
        platform::startNewThreadsAsNormal();
        logging::initLogging("qvServer");
        // The listener's line, once it listens, names the port, the process
        // and the instrument folder: the log file begins with it.
        const logging::LogFileHold holdUntilListening;
        exception::ExceptionCarrier childCarrier;
        exception::ExceptionCarrier ownCarrier;
        auto server = std::make_shared<Server>(childCarrier, ownCarrier);
        try {
            exitCode = runServer(argc, argv, server, childCarrier, ownCarrier, descriptorLimitBefore);
        } catch (const boost::exception&) {
            logCurrentExceptionBanner();
            exitCode = 1;
        } catch (const std::exception&) {
            logCurrentExceptionBanner();
            exitCode = 1;
        } catch (...) {
            QVLOG(logging::error) << "Error: Unhandled exception! " << boost::current_exception_diagnostic_information();
            exitCode = 1;
        }
        waitForThreads(*server, childCarrier, ownCarrier);
        setServerInstance(nullptr);
        server.reset();
        logging::RateLimit::reportAllSuppressed();
    } catch (const std::exception& failure) {
        std::cout << "Sever error '" << failure.what() << "' caught during server start. Will immediately stop.\n";
        return 1;
    } catch (...) {
        std::cout << "Unhandled exception caught during server start. Will immediately stop.\n";
        return 1;
    }
    return exitCode;
}

}  // namespace tarnix
