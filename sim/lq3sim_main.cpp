// lq3sim: one simulated LQ3 instrument, attached while the program runs.
#include "InstrumentModel.h"
#include "SimOptions.h"
#include "SimServer.h"
#include "platform/thread/ThreadPriority.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <pthread.h>

int main(int argc, char** argv) {
    using namespace tarnix::sim;
    SimOptions options;
    try {
        options = parseSimOptions(argc, argv);
    } catch (const std::exception& e) {
        // One line, and the exit code of every other failure.
        std::cerr << "lq3sim: " << e.what() << "; see lq3sim -h for the options.\n";
        return 1;
    }
    if (options.help) {
        std::cout << options.helpText;
        return 0;
    }

    // Signals are taken by sigwait below, never by the worker threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);  // push the changed feature list
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // An instrument's answers do not wait for the host's CPUs. The host's
    // device thread and USB receiver run time-critical where the system
    // allows it; an instrument process below them shares the CPUs with the
    // very threads that wait for it and, on a busy machine, can be kept off
    // them, ready to send, for longer than the host waits for a cancelled
    // transfer's answer: the host then takes the live instrument for hung.
    // Set before any thread starts, so that every thread has it.
    tarnix::platform::setCurrentThreadPriority(tarnix::platform::ThreadPriority::TimeCritical);

    options.instrument.faultReport = [](const std::string& line) { std::cout << "lq3sim: " << line << std::endl; };
    try {
        prepareInstrumentDirectory(options.directory);
        auto instrument = std::make_shared<SimInstrument>(options.instrument);
        if (options.streamBytes > 0)
            instrument->startStream(options.streamAddress, options.streamBytes, options.streamCount);
        InstrumentModel model(instrument, options.model, options.instrument.designDigest);
        SimServer server(instrument, socketPathOf(options));
        server.start();
        std::cout << "lq3sim: instrument " << options.instrument.serial << " at " << server.socketPath()
                  << std::endl;
        int signal = 0;
        while (sigwait(&stopSignals, &signal) == 0 && signal == SIGUSR1) {
            if (options.model.pushRecords.empty()) continue;
            model.pushFeatureList(options.model.pushRecords);
            std::cout << "lq3sim: feature list pushed" << std::endl;
        }
        server.stop();
    } catch (const SocketServed& served) {
        // A live instrument is never taken over: pulling it out from under
        // the host that uses it is not this program's to do.
        std::cerr << "lq3sim: " << served.what() << "; this one (serial " << options.instrument.serial
                  << ") is not plugged in.\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "lq3sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
