/*
 * Checks how sample events are converted into host-runtime numeric arrays for the demodulator,
 * DIO, auxiliary and scope kinds. Each Kind entry pairs a record layout with a run function that
 * calls the conversion and writes the handles it leaves back into the owning arrays. Events are
 * filled with a byte pattern, so expectRouted can rebuild every expected element from its record
 * index and field offset. HostRuntime counts resizes and can make them fail. Tests reset it after
 * preparing their arrays, so only the conversion's own resizes are counted. The parametrized
 * suites cover the arrays' start states, full and oversized counts, empty and null events, arrays
 * made for narrower elements and the demodulator cluster's tag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventBuilder.h"
#include "HostRuntime.h"
#include "platform/endian/ByteOrder.h"

using namespace lvtest;

namespace {

using Arrays = std::vector<lvrt::OwnedNumericArray>;

// Tag passed by runDemod to every demodulator conversion; the tag tests check storage with a
// different value.
constexpr int32_t kTag = 0x5EED1234;
// The capacity tests divide this by a kind's record size to get the largest count that fits.
constexpr uint32_t kDataAreaSize = QV_EVENT_DATA_SIZE;
// A scope wave's header: the samples follow it, their count is at byte 20.
constexpr uint32_t kScopeHeaderSize = 24;
constexpr uint32_t kScopeCountAt = 20;

// One output array of a conversion: its element type and the byte offset of
// the record field it takes.
struct Output {
    int32_t type;
    uint32_t offset;
};

using Run = int32_t (*)(const QvEvent*, Arrays&);

// Describes one conversion: the size of one record, its outputs and how to call it. headerSize is
// nonzero only for the scope wave, whose records follow a header.
struct Kind {
    const char* name;
    uint32_t recordSize;
    std::vector<Output> outputs;  // in the order of the function's arguments
    Run run;
    uint32_t headerSize = 0;  // bytes before the first record
};

// Copies the arrays' handles into the cluster in its field order, which must match the order of
// the Demod outputs in kinds(). After the call, the handles the cluster holds are stored back into
// the owning arrays, so they own and later free whatever the conversion left there, including
// arrays it created.
int32_t runDemod(const QvEvent* event, Arrays& a) {
    QvLvDemodSamples c{};
    c.timeStamps = a[0].handle();
    c.x = a[1].handle();
    c.y = a[2].handle();
    c.phase = a[3].handle();
    c.frequency = a[4].handle();
    c.dioBits = a[5].handle();
    c.auxIn0 = a[6].handle();
    c.auxIn1 = a[7].handle();
    const int32_t result = qvDemodSampleToLabview(event, kTag, &c);
    *a[0].address() = c.timeStamps;
    *a[1].address() = c.x;
    *a[2].address() = c.y;
    *a[3].address() = c.phase;
    *a[4].address() = c.frequency;
    *a[5].address() = c.dioBits;
    *a[6].address() = c.auxIn0;
    *a[7].address() = c.auxIn1;
    return result;
}

// Passes the addresses of the arrays' own handles, so the conversion replaces them in place and
// nothing needs writing back.
int32_t runDio(const QvEvent* event, Arrays& a) { return qvDIODataToLabview(event, a[0].address(), a[1].address()); }

int32_t runAux(const QvEvent* event, Arrays& a) {
    return qvAUXDataToLabview(event, a[0].address(), a[1].address(), a[2].address());
}

// The interval starts at 0.0; the samples handle is written back after the call, as in runDemod.
int32_t runScope(const QvEvent* event, Arrays& a) {
    QvLvScopeWave wave{a[0].handle(), 0.0};
    const int32_t result = qvScopeDataToLabview(event, &wave);
    *a[0].address() = wave.samples;
    return result;
}

// Offsets as the sample records lay them out; phase (32) goes before
// frequency (24) in the demodulator cluster. The first three kinds take
// their count from the event; the scope wave, last, from its header, and
// its own cases live in scope_conversion_test.cpp.
const std::vector<Kind>& kinds() {
    // Built once on first use. The index into this vector is the test parameter, so Scope must
    // stay last for the suites that instantiate only indices 0 to 2. Bytes 44 to 47 of a Demod
    // record are read by no output.
    static const std::vector<Kind> all = {
        {"Demod",
         64,
         {{lvrt::kNumericUInt64, 0},
          {lvrt::kNumericDouble, 8},
          {lvrt::kNumericDouble, 16},
          {lvrt::kNumericDouble, 32},
          {lvrt::kNumericDouble, 24},
          {lvrt::kNumericUInt32, 40},
          {lvrt::kNumericDouble, 48},
          {lvrt::kNumericDouble, 56}},
         runDemod},
        {"Dio", 16, {{lvrt::kNumericUInt64, 0}, {lvrt::kNumericUInt32, 8}}, runDio},
        {"Aux", 24, {{lvrt::kNumericUInt64, 0}, {lvrt::kNumericDouble, 8}, {lvrt::kNumericDouble, 16}}, runAux},
        {"Scope", 2, {{lvrt::kNumericInt16, 0}}, runScope, kScopeHeaderSize},
    };
    return all;
}

// An event of n records that carry the byte pattern.
std::unique_ptr<QvEvent> patternEvent(const Kind& kind, uint32_t n) {
    // Only the scope kind has a header. Its sample count goes at byte 20, and fillPattern is given
    // the header size so that the records start after it.
    auto event = makeEvent(QV_VALUE_NONE, n);
    if (kind.headerSize != 0) tarnix::le::put32(event->dataArea + kScopeCountAt, n);
    fillPattern(*event, kind.recordSize, n, kind.headerSize);
    return event;
}

// The state an output array starts in: absent, exactly n elements, one fewer, or two more.
enum class Start { Missing, Sized, Shorter, Longer };

// Gives every array of the kind the start state for an event of n records.
void prepare(const Kind& kind, Arrays& arrays, Start start, uint32_t n) {
    for (std::size_t k = 0; k < kind.outputs.size(); ++k) {
        // Missing leaves every array unassigned, so the conversion has to create each one.
        if (start == Start::Missing) continue;
        int32_t length = int32_t(n);
        // With n = 3, Shorter gives 2 and Longer gives 5. Shorter stays at 0 for an empty event
        // rather than asking for length -1.
        if (start == Start::Shorter) length = n == 0 ? 0 : int32_t(n) - 1;
        if (start == Start::Longer) length = int32_t(n) + 2;
        // A failed ASSERT returns only from this helper; the test body goes on with the arrays
        // made so far.
        ASSERT_TRUE(arrays[k].assign(kind.outputs[k].type, length));
    }
}

// Rebuilds a little-endian field of width bytes from the pattern. For width 4 at offset 40, byte
// 40 of the record becomes bits 0 to 7 and byte 43 becomes bits 24 to 31.
uint64_t expectedField(uint32_t record, uint32_t offset, std::size_t width) {
    uint64_t v = 0;
    for (std::size_t b = 0; b < width; ++b) v |= uint64_t(patternByte(record, offset + uint32_t(b))) << (8 * b);
    return v;
}

// Each array must hold exactly n elements, and element i must equal the output's field in record
// i, read at the output's own element width.
void expectRouted(const Kind& kind, const Arrays& arrays, uint32_t n) {
    for (std::size_t k = 0; k < kind.outputs.size(); ++k) {
        const std::size_t width = lvrt::numericElementSize(kind.outputs[k].type);
        const std::vector<uint64_t> got = elementsOf(arrays[k].handle(), width);
        ASSERT_EQ(got.size(), n) << "array " << k;
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i], expectedField(i, kind.outputs[k].offset, width)) << "array " << k << " element " << i;
        }
    }
}

using RouteCase = std::tuple<std::size_t, uint32_t, Start>;

// Every test runs with a HostRuntimeScope alive for its whole body.
class SampleConversion : public ::testing::TestWithParam<RouteCase> {
protected:
    HostRuntimeScope host_;
};

// Counts 0, 1, 3 and 1000 are each tried with all four start states. The event has no header,
// which is why only the three header-less kinds run here.
TEST_P(SampleConversion, EveryRecordFieldLandsInItsArray) {
    const Kind& kind = kinds()[std::get<0>(GetParam())];
    const uint32_t n = std::get<1>(GetParam());
    const Start start = std::get<2>(GetParam());
    auto event = makeEvent(QV_VALUE_NONE, n);
    fillPattern(*event, kind.recordSize, n);
    Arrays arrays(kind.outputs.size());
    prepare(kind, arrays, start, n);
    // Reset after prepare, so the resize count below holds only the conversion's calls.
    HostRuntime::reset();

    EXPECT_EQ(kind.run(event.get(), arrays), 0);

    expectRouted(kind, arrays, n);
    // Whatever an array held, it is resized once for its own type.
    EXPECT_EQ(HostRuntime::resizeCalls(), int(kind.outputs.size()));
}

// Names a case kind_count_start, such as Dio_3_Shorter; the starts table must follow the order of
// the Start enumerators.
std::string routeCaseName(const ::testing::TestParamInfo<RouteCase>& info) {
    static const char* const starts[] = {"Missing", "Sized", "Shorter", "Longer"};
    return std::string(kinds()[std::get<0>(info.param)].name) + "_" + std::to_string(std::get<1>(info.param)) + "_" +
           starts[int(std::get<2>(info.param))];
}

// 3 kinds × 4 counts × 4 start states gives 48 cases.
INSTANTIATE_TEST_SUITE_P(AllKinds, SampleConversion,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u), ::testing::Values(0u, 1u, 3u, 1000u),
                                            ::testing::Values(Start::Missing, Start::Sized, Start::Shorter,
                                                              Start::Longer)),
                         routeCaseName);

class SampleConversionKind : public ::testing::TestWithParam<std::size_t> {
protected:
    const Kind& kind() const { return kinds()[GetParam()]; }
    HostRuntimeScope host_;
};

TEST_P(SampleConversionKind, ArraysOfDisagreeingCountsAreEachFitted) {
    // The first array already fits; the others are short or missing and
    // must not be written past their ends.
    const uint32_t n = 5;
    auto event = makeEvent(QV_VALUE_NONE, n);
    fillPattern(*event, kind().recordSize, n);
    Arrays arrays(kind().outputs.size());
    // Only arrays 0 and 1 are made; for Demod and Aux, arrays 2 onward stay missing.
    ASSERT_TRUE(arrays[0].assign(kind().outputs[0].type, n));
    ASSERT_TRUE(arrays[1].assign(kind().outputs[1].type, 1));
    HostRuntime::reset();

    EXPECT_EQ(kind().run(event.get(), arrays), 0);

    expectRouted(kind(), arrays, n);
    EXPECT_EQ(HostRuntime::resizeCalls(), int(kind().outputs.size()));
}

// okCalls 0 fails the first resize, and 1 lets one resize succeed and fails the second. Either way
// the last output array must never be created.
TEST_P(SampleConversionKind, FailedResizeGivesFive) {
    for (int okCalls : {0, 1}) {
        auto event = makeEvent(QV_VALUE_NONE, 2);
        Arrays arrays(kind().outputs.size());
        HostRuntime::reset();
        HostRuntime::failAfter(okCalls);
        EXPECT_EQ(kind().run(event.get(), arrays), QV_LV_RESIZE_FAILED) << "after " << okCalls;
        EXPECT_FALSE(lvrt::arrayPresent(arrays.back().handle()));
    }
}

TEST_P(SampleConversionKind, CountBeyondTheDataAreaTouchesNothing) {
    // More records than 4 MiB hold would be read past the event record.
    const uint32_t capacity = kDataAreaSize / kind().recordSize;
    // capacity + 1 is the smallest count that no longer fits; 0xFFFFFFFF is the largest count a
    // record can claim.
    for (uint32_t count : {capacity + 1, 0xFFFFFFFFu}) {
        // The value type differs from the other tests, whose QV_VALUE_NONE events convert, so this
        // refusal comes from the count.
        auto event = makeEvent(QV_VALUE_DOUBLE, count);
        Arrays arrays(kind().outputs.size());
        // The 7-element first array shows that a refused event leaves existing arrays untouched.
        ASSERT_TRUE(arrays[0].assign(kind().outputs[0].type, 7));
        HostRuntime::reset();
        // Both sides are compared as uint32_t, so the int32_t result matches the status constant
        // whatever that constant's type.
        EXPECT_EQ(uint32_t(kind().run(event.get(), arrays)), uint32_t(QV_BUFFER_TOO_SMALL)) << count;
        EXPECT_EQ(HostRuntime::resizeCalls(), 0);
        EXPECT_EQ(lvrt::arrayLength(arrays[0].handle()), 7);
    }
}

// Exactly capacity records is the largest count accepted, just below the oversized cases.
TEST_P(SampleConversionKind, FullDataAreaIsConverted) {
    const uint32_t capacity = kDataAreaSize / kind().recordSize;
    auto event = makeEvent(QV_VALUE_NONE, capacity);
    fillPattern(*event, kind().recordSize, capacity);
    Arrays arrays(kind().outputs.size());
    EXPECT_EQ(kind().run(event.get(), arrays), 0);
    expectRouted(kind(), arrays, capacity);
}

TEST_P(SampleConversionKind, EmptyEventEmptiesTheArrays) {
    // An event record that nothing was polled into: value type 0, count 0.
    auto event = makeEvent(QV_VALUE_NONE, 0);
    Arrays arrays(kind().outputs.size());
    // Each array starts with 4 elements and must be emptied to length 0, not left as it was.
    for (std::size_t k = 0; k < arrays.size(); ++k) ASSERT_TRUE(arrays[k].assign(kind().outputs[k].type, 4));
    EXPECT_EQ(kind().run(event.get(), arrays), 0);
    for (const auto& a : arrays) EXPECT_EQ(lvrt::arrayLength(a.handle()), 0);
}

TEST_P(SampleConversionKind, NullEventIsAGeneralError) {
    Arrays arrays(kind().outputs.size());
    // The status is compared as uint32_t, as in the oversized-count test.
    EXPECT_EQ(uint32_t(kind().run(nullptr, arrays)), uint32_t(QV_ERR_GENERAL));
    EXPECT_FALSE(lvrt::arrayPresent(arrays[0].handle()));
}

std::string kindName(const ::testing::TestParamInfo<std::size_t>& info) { return kinds()[info.param].name; }

// Values 0 to 2 leave out the scope kind, whose header-based count these events do not carry.
INSTANTIATE_TEST_SUITE_P(AllKinds, SampleConversionKind, ::testing::Values(0u, 1u, 2u), kindName);

class NarrowerArray : public ::testing::TestWithParam<std::size_t> {
protected:
    HostRuntimeScope host_;
};

TEST_P(NarrowerArray, IsResizedForTheConvertersOwnTypeAndFilled) {
    // A C caller may pass an array made for a narrower element whose count
    // already equals the event's: its block holds only half of what the
    // conversion writes.
    const Kind& kind = kinds()[GetParam()];
    const uint32_t n = 4;
    auto event = patternEvent(kind, n);
    Arrays arrays(kind.outputs.size());
    // Each block holds exactly n elements of half the output's width. It is
    // made of int16 elements, so that the scope's one-byte case has one too
    // (n is even for that).
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        // For a double output, halfWidth is 4 and the block holds n*4/2 = 8 int16 values, i.e. 16
        // bytes where 32 are written. For the scope's int16, halfWidth is 1 and 4 samples get 2
        // int16 values.
        const std::size_t halfWidth = lvrt::numericElementSize(kind.outputs[k].type) / 2;
        ASSERT_TRUE(arrays[k].assign(lvrt::kNumericInt16, int32_t(n * halfWidth / 2)));
        // The length claims n elements even though the block is smaller, so only the element type
        // can tell the conversion to resize.
        lvrt::setArrayLength(arrays[k].handle(), int32_t(n));
    }
    HostRuntime::reset();

    EXPECT_EQ(kind.run(event.get(), arrays), 0);

    EXPECT_EQ(HostRuntime::resizeCalls(), int(kind.outputs.size()));
    expectRouted(kind, arrays, n);
}

// Covers all four kinds, scope included, because patternEvent writes the scope header.
INSTANTIATE_TEST_SUITE_P(AllConverters, NarrowerArray, ::testing::Range<std::size_t>(0, kinds().size()), kindName);

TEST(DemodConversion, SampleValuesKeepTheirMeaning) {
    HostRuntimeScope host;
    auto event = makeEvent(QV_VALUE_DEMODSAMPLE, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        // Records are 64 bytes apart, the Demod record size.
        uint8_t* r = event->dataArea + 64 * i;
        tarnix::le::put64(r, (uint64_t(1) << 40) + i);
        tarnix::le::putDouble(r + 8, 0.5 + i);
        tarnix::le::putDouble(r + 16, -1.5 - i);
        tarnix::le::putDouble(r + 24, 1.0e6 + i);  // frequency
        tarnix::le::putDouble(r + 32, 0.25 * i);   // phase
        tarnix::le::put32(r + 40, 0xA5000000u + i);
        tarnix::le::putDouble(r + 48, 3.0 + i);
        tarnix::le::putDouble(r + 56, -4.0 - i);
    }
    // All eight arrays start missing, so runDemod's conversion creates each one.
    Arrays a(8);
    ASSERT_EQ(runDemod(event.get(), a), 0);
    EXPECT_EQ(valuesOf<uint64_t>(a[0].handle()), (std::vector<uint64_t>{1ull << 40, (1ull << 40) + 1}));
    EXPECT_EQ(valuesOf<double>(a[1].handle()), (std::vector<double>{0.5, 1.5}));
    EXPECT_EQ(valuesOf<double>(a[2].handle()), (std::vector<double>{-1.5, -2.5}));
    // Array 3 is phase and array 4 is frequency, following the cluster order in runDemod rather
    // than the record order.
    EXPECT_EQ(valuesOf<double>(a[3].handle()), (std::vector<double>{0.0, 0.25}));
    EXPECT_EQ(valuesOf<double>(a[4].handle()), (std::vector<double>{1.0e6, 1.0e6 + 1}));
    EXPECT_EQ(valuesOf<uint32_t>(a[5].handle()), (std::vector<uint32_t>{0xA5000000u, 0xA5000001u}));
    EXPECT_EQ(valuesOf<double>(a[6].handle()), (std::vector<double>{3.0, 4.0}));
    EXPECT_EQ(valuesOf<double>(a[7].handle()), (std::vector<double>{-4.0, -5.0}));
}

TEST(DemodConversion, TagIsStoredUnchangedInTheFirstField) {
    HostRuntimeScope host;
    // A zero count still makes every array, each with length 0.
    auto event = makeEvent(QV_VALUE_DEMODSAMPLE, 0);
    QvLvDemodSamples cluster{};
    ASSERT_EQ(qvDemodSampleToLabview(event.get(), -123456789, &cluster), 0);
    int32_t first = 0;
    // The tag is read as the cluster's first four bytes.
    std::memcpy(&first, &cluster, sizeof first);
    EXPECT_EQ(first, -123456789);
    for (QvLvArrayHandle h : {cluster.timeStamps, cluster.x, cluster.y, cluster.phase, cluster.frequency,
                              cluster.dioBits, cluster.auxIn0, cluster.auxIn1}) {
        EXPECT_EQ(lvrt::arrayLength(h), 0);
        // These handles belong to the cluster, not to an owning array, so each is disposed here.
        lvrt::disposeNumericArray(h);
    }
}

TEST(DemodConversion, TagIsNotStoredWhenAResizeFails) {
    HostRuntimeScope host;
    HostRuntime::failAfter(0);
    auto event = makeEvent(QV_VALUE_DEMODSAMPLE, 1);
    QvLvDemodSamples cluster{};
    EXPECT_EQ(qvDemodSampleToLabview(event.get(), kTag, &cluster), QV_LV_RESIZE_FAILED);
    // The cluster was value-initialized, so 0 shows the tag was never written.
    EXPECT_EQ(cluster.tag, 0);
}

TEST(SampleConversionOutputs, MissingOutputsGiveTheirCodes) {
    auto event = makeEvent(QV_VALUE_NONE, 1);
    // The handles start null and must stay null, so each code comes back before any array is made.
    QvLvArrayHandle a = nullptr, b = nullptr, c = nullptr;
    // Demod and scope with a null cluster give 2; DIO with either output null gives 1; AUX gives 2
    // for any null output.
    EXPECT_EQ(qvDemodSampleToLabview(event.get(), kTag, nullptr), 2);
    EXPECT_EQ(qvScopeDataToLabview(event.get(), nullptr), 2);
    EXPECT_EQ(qvDIODataToLabview(event.get(), nullptr, &b), 1);
    EXPECT_EQ(qvDIODataToLabview(event.get(), &a, nullptr), 1);
    EXPECT_EQ(qvAUXDataToLabview(event.get(), nullptr, &b, &c), 2);
    EXPECT_EQ(qvAUXDataToLabview(event.get(), &a, nullptr, &c), 2);
    EXPECT_EQ(qvAUXDataToLabview(event.get(), &a, &b, nullptr), 2);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
}

}  // namespace
