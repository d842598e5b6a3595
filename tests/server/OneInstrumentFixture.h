#pragma once
// The qvServer program with one simulated instrument (serial 1234, its
// design running), a binary-protocol client and a client-library handle, for
// end-to-end tests that ask the same instrument in every way.
#include "BinaryClient.h"
#include "DeviceE2ESupport.h"
#include "qvAPI.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarnix {
namespace test {

struct HandleDeleter {
    void operator()(QvHandle* handle) const { qvAPIDestroy(handle); }
};
typedef std::unique_ptr<QvHandle, HandleDeleter> Handle;

class OneInstrumentFixture : public DeviceServerFixture {
protected:
    static constexpr uint32_t kSerial = 1234;

    void SetUp() override {
        DeviceServerFixture::SetUp();
        if (HasFatalFailure()) return;
        instrument_ = plug(kSerial, {"--running"});
        ASSERT_TRUE(trees_->waitFor(addLine(kSerial), 15s)) << trees_->received();
        binary_ = std::make_unique<BinaryClient>(server_->port());
        ASSERT_TRUE(binary_->ok());
        QvHandle* raw = nullptr;
        ASSERT_EQ(qvAPIInit(&raw), QV_NO_ERROR);
        handle_.reset(raw);
        ASSERT_EQ(qvAPIConnect(raw, "127.0.0.1", server_->port()), QV_NO_ERROR);
    }
    void TearDown() override {
        handle_.reset();
        binary_.reset();
        if (!instrument_) return;
        instrument_->unplug();
        EXPECT_TRUE(trees_->waitFor(removeLine(kSerial), 10s)) << trees_->received();
        instrument_.reset();
    }

    std::unique_ptr<Simulator> instrument_;
    std::unique_ptr<BinaryClient> binary_;
    Handle handle_;
};

}  // namespace test
}  // namespace tarnix
