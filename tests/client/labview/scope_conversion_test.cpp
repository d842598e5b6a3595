/*
 * Tests qvScopeDataToLabview on single scope-wave events built by scopeEvent. The header holds the
 * sample interval at byte 0, a channel at byte 8 and the sample count at byte 20; int16 samples
 * follow from byte 24. The parametrized cases vary the count and the array's start length, and
 * each expects one resize and an exact copy of the samples and interval. The fault tests cover a
 * failed resize, counts past the data area and a null event, and a last test checks the sizes of
 * both cluster structs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventBuilder.h"
#include "HostRuntime.h"
#include "platform/endian/ByteOrder.h"

using namespace lvtest;

namespace {

constexpr uint32_t kHeaderSize = 24;
// Largest count whose two-byte samples still fit after the header.
constexpr uint32_t kMaxSamples = (QV_EVENT_DATA_SIZE - kHeaderSize) / 2;

// A scope event: header with the interval and the sample count at byte 20,
// then the samples i * 37 - 1000 (negative ones included).
std::unique_ptr<QvEvent> scopeEvent(double interval, uint32_t samples, uint32_t samplesWritten) {
    auto event = makeEvent(QV_VALUE_SCOPESAMPLE, 1);
    tarnix::le::putDouble(event->dataArea, interval);
    tarnix::le::put32(event->dataArea + 8, 3);  // channel: not taken over
    tarnix::le::put32(event->dataArea + 20, samples);
    for (uint32_t i = 0; i < samplesWritten; ++i) {
        tarnix::le::put16(event->dataArea + kHeaderSize + 2 * i, uint16_t(int16_t(i * 37 - 1000)));
    }
    return event;
}

struct ScopeCase {
    uint32_t samples;
    int32_t startLength;  // -1: no array yet
};

class ScopeConversion : public ::testing::TestWithParam<ScopeCase> {
protected:
    HostRuntimeScope host_;
};

TEST_P(ScopeConversion, SamplesAndIntervalAreTaken) {
    const ScopeCase& c = GetParam();
    auto event = scopeEvent(2.5e-7, c.samples, c.samples);
    lvrt::OwnedNumericArray samples;
    if (c.startLength >= 0) {
        ASSERT_TRUE(samples.assign(lvrt::kNumericInt16, c.startLength));
    }
    HostRuntime::reset();
    // With no array made, the wave starts with the handle of an empty OwnedNumericArray.
    QvLvScopeWave wave{samples.handle(), 0.0};

    EXPECT_EQ(qvScopeDataToLabview(event.get(), &wave), 0);
    *samples.address() = wave.samples;

    // The interval is copied unchanged, so an exact double comparison holds.
    EXPECT_EQ(wave.sampleInterval, 2.5e-7);
    EXPECT_EQ(HostRuntime::resizeCalls(), 1);  // whatever the array held
    const std::vector<int16_t> got = valuesOf<int16_t>(samples.handle());
    ASSERT_EQ(got.size(), c.samples);
    for (uint32_t i = 0; i < c.samples; ++i) ASSERT_EQ(got[i], int16_t(i * 37 - 1000)) << i;
}

// Empty with and without an array; 5 samples into no array and into arrays of 5, 4 and 9; and the
// largest count.
INSTANTIATE_TEST_SUITE_P(Cases, ScopeConversion,
                         ::testing::Values(ScopeCase{0, -1}, ScopeCase{0, 0}, ScopeCase{5, -1}, ScopeCase{5, 5},
                                           ScopeCase{5, 4}, ScopeCase{5, 9}, ScopeCase{kMaxSamples, -1}));

TEST(ScopeConversionFaults, FailedResizePrintsTheErrorLineAndGivesFive) {
    HostRuntimeScope host;
    // The very first resize fails.
    HostRuntime::failAfter(0);
    auto event = scopeEvent(1.0, 4, 4);
    QvLvScopeWave wave{nullptr, 0.0};
    ::testing::internal::CaptureStdout();
    const int32_t result = qvScopeDataToLabview(event.get(), &wave);
    // The exact line, newline included, is expected on stdout.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "LabVIEW: errrrrror!!!!!!!!!!!!\n");
    EXPECT_EQ(result, QV_LV_RESIZE_FAILED);
    EXPECT_EQ(wave.samples, nullptr);
}

TEST(ScopeConversionFaults, SampleCountBeyondTheDataAreaTouchesNothing) {
    // The count comes from the wave's own header: a damaged or foreign
    // record must not make the copy run past the event record.
    HostRuntimeScope host;
    for (uint32_t samples : {kMaxSamples + 1, 0xFFFFFFFFu}) {
        // No samples are written, since none may be read.
        auto event = scopeEvent(1.0, samples, 0);
        lvrt::OwnedNumericArray array;
        ASSERT_TRUE(array.assign(lvrt::kNumericInt16, 3));
        QvLvScopeWave wave{array.handle(), 0.0};
        HostRuntime::reset();
        EXPECT_EQ(uint32_t(qvScopeDataToLabview(event.get(), &wave)), uint32_t(QV_BUFFER_TOO_SMALL)) << samples;
        EXPECT_EQ(HostRuntime::resizeCalls(), 0);
        // Both the handle and its length of 3 stay as they were.
        EXPECT_EQ(wave.samples, array.handle());
        EXPECT_EQ(lvrt::arrayLength(array.handle()), 3);
    }
}

TEST(ScopeConversionFaults, NullEventIsAGeneralError) {
    QvLvScopeWave wave{nullptr, 0.0};
    EXPECT_EQ(uint32_t(qvScopeDataToLabview(nullptr, &wave)), uint32_t(QV_ERR_GENERAL));
}

TEST(ScopeCluster, IsPackedWithoutGaps) {
    // Equal sizes mean no padding. With 8-byte handles, a 4-byte tag followed by handles would
    // otherwise be padded to 8 bytes.
    EXPECT_EQ(sizeof(QvLvScopeWave), sizeof(QvLvArrayHandle) + sizeof(double));
    EXPECT_EQ(sizeof(QvLvDemodSamples), sizeof(int32_t) + 8 * sizeof(QvLvArrayHandle));
}

}  // namespace
