// What one log line that passes the threshold costs the thread that logs it,
// through the program's own sinks: the console (standard error, sent to
// /dev/null here) and the rotating log file in a scratch log folder, from one
// thread and from several at once (the sinks serialise them).
#include "core/Logging.h"
#include "support/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace tarnix;

// About as long as the server's longer lines.
void BM_LogLineToConsoleAndFile(benchmark::State& state) {
    long line = 0;
    for (auto _ : state) QVLOG(logging::warning) << "The device with S/N " << 1234 << " sent line " << ++line;
    state.SetItemsProcessed(state.iterations());
}
// A fixed count per thread, so that counters read from outside (system
// calls, context switches) divide by a known number of lines.
BENCHMARK(BM_LogLineToConsoleAndFile)->Iterations(100000)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string scratch = test::makeScratchFolder("log-line-bench");
    if (scratch.empty()) {
        std::fprintf(stderr, "log_line_bench: no scratch folder\n");
        return 1;
    }
    ::setenv("TMPDIR", scratch.c_str(), 1);
    // The console sink's lines cost their writes, to nobody.
    const int console = ::dup(STDERR_FILENO);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(nowhere, STDERR_FILENO);
    ::close(nowhere);
    logging::initLogging("logbench");
    benchmark::RunSpecifiedBenchmarks();
    boost::log::core::get()->flush();
    ::dup2(console, STDERR_FILENO);
    ::close(console);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
