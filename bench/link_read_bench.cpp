// Device-to-host throughput of the instrument link: a simulated instrument
// streams messages over its socket; the host takes them through the driver
// layer, the double-buffered reads and the read engine, one poll per message,
// exactly as the device loop does.
#include "SimServer.h"
#include "link/DeviceID.h"
#include "link/IOLQ3_USBImpl.h"
#include "support/ScratchFolder.h"
#include "platform/usb/SocketBackend.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarnix;

// Each of the 40 iterations polls a fixed batch of messages, so a run reads 40 × 100000 =
// 4,000,000 messages at 64 bytes of payload and 40 × 10000 = 400,000 at 4096.
constexpr int kIterations = 40;
// Every polled message must carry this address; one that does not ends the benchmark with an
// error.
constexpr uint32_t kStreamAddress = 0x00403000;

// With FTW_DEPTH, nftw calls this for a folder's entries before the folder itself, so remove()
// meets only empty folders.
int removeEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// A streaming instrument plugged into a private directory, and the host's
// connection to it.
class StreamingInstrument {
public:
    // The simulated server listens on the socket before the host connection is made from the same
    // path and folder; the stream starts only once both exist.
    explicit StreamingInstrument(uint32_t payloadBytes) {
        dir_ = test::makeScratchFolder("lq3bench");
        if (dir_.empty()) throw std::runtime_error("mkdtemp failed");
        sim::InstrumentConfig config;
        config.fpgaRunning = true;
        instrument_ = std::make_shared<sim::SimInstrument>(config);
        server_.reset(new sim::SimServer(instrument_, dir_ + "/lq3.sock"));
        server_->start();
        id_ = std::make_shared<detail::DeviceID_USB>(dir_ + "/lq3.sock");
        usb_ = impl::IOLQ3_USBImpl::create(id_, std::make_shared<platform::usb::SocketBackend>(dir_));
        instrument_->startStream(kStreamAddress, payloadBytes);
    }
    // The host connection is dropped before the simulated server stops, and the scratch folder is
    // removed last.
    ~StreamingInstrument() {
        usb_.reset();
        server_->stop();
        ::nftw(dir_.c_str(), removeEntry, 4, FTW_DEPTH | FTW_PHYS);
    }
    impl::IOLQ3_USBImpl& usb() { return *usb_; }

private:
    std::string dir_;
    std::shared_ptr<sim::SimInstrument> instrument_;
    std::unique_ptr<sim::SimServer> server_;
    std::shared_ptr<DeviceID> id_;
    std::shared_ptr<impl::IOLQ3_USBImpl> usb_;
};

void BM_DeviceToHostMessages(benchmark::State& state) {
    const uint32_t payload = static_cast<uint32_t>(state.range(0));
    // Small messages get ten times as many polls per iteration, to keep iteration times
    // comparable.
    const uint32_t perIteration = payload <= 64 ? 100000 : 10000;
    StreamingInstrument instrument(payload);
    std::vector<uint8_t> messageBuffer(512 * 1024);  // as the device loop's
    // A baseline, so that bytes the engine consumed before the timed loop are not counted.
    const uint64_t wireBefore = instrument.usb().readEngine().bytesConsumed();
    uint64_t messages = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < perIteration; ++i) {
            uint32_t address = 0;
            uint32_t length = 0;
            instrument.usb().poll(&address, &length, messageBuffer.data(), uint32_t(messageBuffer.size()), 200,
                                  impl::IOLQ3_USBImpl::timeOfDayMicros());
            // A wrong length or address stops the benchmark at once, and no counters are set.
            if (length != payload || address != kStreamAddress) {
                state.SkipWithError("a message was lost or damaged");
                return;
            }
            bytes += length;
        }
        messages += perIteration;
    }
    // Wire bytes are what the read engine consumed; payload bytes are the sum of message lengths.
    const uint64_t wire = instrument.usb().readEngine().bytesConsumed() - wireBefore;
    state.SetItemsProcessed(int64_t(messages));
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["msgs/s"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
    state.counters["payload_MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["wire_MB/s"] = benchmark::Counter(double(wire) / 1e6, benchmark::Counter::kIsRate);
    // A total over the whole run, not a rate.
    state.counters["skipped"] = double(instrument.usb().readEngine().messagesSkipped());
}

// UseRealTime makes the kIsRate counters per second of wall-clock time.
BENCHMARK(BM_DeviceToHostMessages)
    ->Arg(64)
    ->Arg(4096)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
