// What a client's write reaches beside its own endpoint. The device object
// reads the endpoints that a leaf's alsoChanges declares before it carries
// out a write, so that other clients read the instrument's values until it
// has taken the write; an endpoint the declaration misses would show them the
// new value early. So, on every model variant, no write may change the reply
// of another endpoint, or send a record of one, that it does not declare.
#include "ModelFixture.h"
#include "ModelVariants.h"

#include "core/ValueRecord.h"
#include "core/fifo/QVFifo.h"
#include "core/tree/Endpoint.h"
#include "engine/DeviceStateEPNode.h"
#include "engine/MessageHandling.h"
#include "engine/ScriptedInstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnix {
namespace {

using Bytes = std::vector<uint8_t>;

// A client's value, sent as an integer or as a double request.
struct ClientValue {
    bool isDouble;
    double number;

    Bytes request(int32_t epId) const {
        return isDouble ? test::setDouble(epId, number) : test::setInteger(epId, int64_t(number));
    }
    std::string text() const { return isDouble ? std::to_string(number) : std::to_string(int64_t(number)); }
};

// Integers for selections, mode codes and switches: the first few, negative
// ones, the ends of 4- and 8-bit fields and the largest setting word. Doubles
// for ranges, gains, times and frequencies: below, between and beyond their
// steps and limits.
const ClientValue kValues[] = {
    {false, 0},    {false, 1},   {false, 2},      {false, 3},     {false, 5},   {false, 15},
    {false, -1},   {false, -2},  {false, 255},    {false, 0x7FFFFFFF},
    {true, 0.5},   {true, 1e-3}, {true, 0.2},     {true, 12.0},   {true, 1e3},  {true, 1e6},
    {true, 1e8},   {true, -0.5}, {true, -1e3},
};

// The tags of the sweep's own reads, which no write carries.
constexpr uint16_t kReadSequence = 11;
constexpr uint16_t kReadSession = 5;
// Fixes the order of the writes (any seed would do).
constexpr unsigned kOrderSeed = 20240;

// What a reader learns from the reply of a read of the endpoint: the record's
// kind and value, without its tags and flags (nothing when it gives none).
void readReply(test::FakeDevice& dev, const EPNodePtr& ep, Bytes& reply) {
    reply.clear();
    ep->readData(dev, ep, kReadSequence, kReadSession).ignore();
    FifoReader record(*dev.outputFifo(), 0);
    if (!record) return;
    const uint16_t kind = getValueRecordHeader(record.data()).kind;
    reply.assign({uint8_t(kind), uint8_t(kind >> 8)});
    reply.insert(reply.end(), record.data() + kValueRecordValueOffset, record.end());
    record.commitAll();
}

// The leaves that take bytes, a CPU's PROGRAM and RAW/WRITE, hand them to the
// instrument alone: the sweep writes numbers.
bool handsBytesOn(const std::string& path) {
    auto endsWith = [&](const std::string& tail) {
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith("/PROGRAM") || endsWith("/RAW/WRITE");
}

class WriteReachTest : public test::ModelFixture, public ::testing::WithParamInterface<sim::ModelVariant> {
protected:
    std::string pathOf(int32_t epId) {
        const auto& endpoints = dev.state().tree->endpoints;
        const auto found = endpoints.find(epId);
        return found != endpoints.end() ? found->second->path : "endpoint " + std::to_string(epId);
    }

    test::FakeDevice dev{1234};
};

TEST_P(WriteReachTest, EveryWriteDeclaresTheOtherEndpointsItChanges) {
    sim::ModelOptions options = test::everyGroupOptions(GetParam());
    options.heartbeatHz = 0;  // nothing but the sweep changes the state
    install(options);
    ASSERT_EQ(DeviceStateCreate(dev), QV_NO_ERROR);
    test::ScriptedInstrument host(dev);
    host.setSource([this](uint32_t address, uint32_t length) { return readRegisters(address, length); });
    host.runDiscovery();
    host.pass();
    ASSERT_TRUE(dev.initialized);
    DeviceState& state = dev.state();
    dev.takeOutput();  // what the build pushed

    std::vector<EPNodePtr> readable;
    std::vector<std::pair<EPNodePtr, ClientValue>> writes;
    for (const auto& entry : state.epNodes.nodes) {
        if (entry.second->readData) readable.push_back(entry.second);
        if (entry.second->writeBytes) {
            EXPECT_TRUE(handsBytesOn(pathOf(entry.first))) << pathOf(entry.first) << " takes bytes";
        }
        if (!entry.second->writeNumber) continue;
        for (const ClientValue& value : kValues) writes.emplace_back(entry.second, value);
    }
    // Each write meets the others' settings in many states, not only in the
    // one they were built with: a shown scale, say, moves with an input's gain
    // only while its output shows a demodulator signal.
    std::stable_sort(writes.begin(), writes.end(),
                     [](const auto& a, const auto& b) { return a.first->epId < b.first->epId; });
    std::shuffle(writes.begin(), writes.end(), std::mt19937(kOrderSeed));

    std::set<std::pair<int32_t, int32_t>> reported;
    std::size_t reachesSeen = 0;
    std::vector<Bytes> before(readable.size());
    std::vector<Bytes> after(readable.size());
    for (std::size_t i = 0; i < readable.size(); ++i) readReply(dev, readable[i], before[i]);
    for (const auto& write : writes) {
        const int32_t written = write.first->epId;
        const std::vector<int32_t> declared = DeviceStateEPNodeAlsoChanges(state, written);
        const Bytes request = write.second.request(written);
        // Refused or failed, a write may reach no more than one carried out.
        DeviceStateMsgHandler(dev, request.data(), uint32_t(request.size())).ignore();
        std::map<int32_t, const char*> reached;
        for (const test::OutputRecord& record : dev.takeOutput())
            reached.emplace(int32_t(record.header.endpointId), "sends a record of");
        // Mailbox commands and register writes stay with the fake device.
        dev.clearEvents();

        for (std::size_t i = 0; i < readable.size(); ++i) {
            readReply(dev, readable[i], after[i]);
            if (after[i] != before[i]) reached.emplace(readable[i]->epId, "changes the reply of");
        }
        reached.erase(written);
        reachesSeen += reached.size();
        for (const auto& other : reached) {
            if (std::binary_search(declared.begin(), declared.end(), other.first)) continue;
            if (!reported.emplace(written, other.first).second) continue;
            ADD_FAILURE() << "Writing " << write.second.text() << " to " << pathOf(written) << " " << other.second
                          << " " << pathOf(other.first) << ", which its alsoChanges does not declare.";
        }
        before.swap(after);
    }
    EXPECT_GT(reachesSeen, 0u) << "no write reached another endpoint: the sweep saw nothing";
}

std::string variantName(const ::testing::TestParamInfo<sim::ModelVariant>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Models, WriteReachTest, ::testing::ValuesIn(sim::modelVariants()), variantName);

}  // namespace
}  // namespace tarnix
