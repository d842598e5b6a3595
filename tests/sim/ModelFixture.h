#pragma once
// The simulated LQ3's model in this process: an instrument whose registers
// the tests read directly, and the model of one variant installed on it.
#include "InstrumentModel.h"
#include "SimOptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tarnix {
namespace test {

class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        config.serial = 1234;
        config.fpgaRunning = true;
        config.designDigest = sim::builtInDesignDigest();
        instrument = std::make_shared<sim::SimInstrument>(config);
    }
    void install(const sim::ModelOptions& options = sim::ModelOptions()) {
        model = std::make_unique<sim::InstrumentModel>(instrument, options, config.designDigest);
    }
    std::vector<uint8_t> readRegisters(uint32_t address, uint32_t length) {
        std::vector<uint8_t> out(length);
        instrument->readRegisters(address, out.data(), length);
        return out;
    }

    sim::InstrumentConfig config;
    std::shared_ptr<sim::SimInstrument> instrument;
    std::unique_ptr<sim::InstrumentModel> model;
};

// A variant with the options mask and the board flag (bit 3, beside its
// hardware revision) under which the engine builds every group from it.
inline sim::ModelOptions everyGroupOptions(const sim::ModelVariant& variant) {
    sim::ModelOptions options;
    options.variant = variant;
    options.optionsMask = 0x29 | 0x80;
    options.boardWord = variant.hardwareRevision | 8;
    return options;
}

}  // namespace test
}  // namespace tarnix
