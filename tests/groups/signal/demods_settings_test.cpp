/*
 * Tests the LQ3 demodulator settings group through DemodFixture. Each test builds the group for a
 * version and a demodulator count. It then writes leaves with writeInteger or writeDouble, or
 * feeds instrument words in with deliver at settingsAddress(demod, offset). It checks the output
 * records, the stored word (storedU32) and the family data the group shares. The offsets used
 * below are ADCSELECT 0, ORDER 4, OSCSELECT 0x10, HARMONIC 0x14 and SINC 0x1C.
 */
#include "DemodFixture.h"
#include "groups/data/GroupFamilyData.h"

#include <cmath>

namespace tarnix {
namespace {

namespace LQ3 = NodeDefs::LQ3;
using test::kSettingsBlock;
using test::kSettingsStride;
using test::OutputRecord;

class DemodsSettingsTest : public test::DemodFixture {};

// Three feature lists are tried: the settings block alone, with one sample block, and with a
// second sample block 0x1000 further on placed before it. Each must make the build report
// QV_BUFFER_TOO_SMALL and leave the node without children.
TEST_F(DemodsSettingsTest, WrongRecordsBuildNothing) {
    Feature* a = addBlock(kSettingsBlock, 6, kSettingsStride);
    Feature* b = addBlock(test::kSampleBlock, 11, test::kSampleStride);
    Feature* c = addBlock(test::kSampleBlock + 0x1000, 12, test::kSampleStride);
    for (const std::vector<Feature*>& items : {std::vector<Feature*>{a}, std::vector<Feature*>{a, b},
                                               std::vector<Feature*>{a, c, b}}) {
        TreeNode::Ptr node;
        EXPECT_EQ(build<LQ3::Demods>(DemodsFeatureInit, 2, items, &node), QV_BUFFER_TOO_SMALL);
        EXPECT_EQ(node->childCount(), 0u);
    }
}

// buildDemods(2, 6) builds version 2 with six demodulators, so index 5 below is the last one.
TEST_F(DemodsSettingsTest, InitMakesTheLeavesAndRequestsEightWordsPerDemodulator) {
    buildDemods(2, 6);
    EXPECT_EQ(familyDataOf(state()).shared.demodulatorCount, 6u);
    EXPECT_EQ(familyDataOf(state()).signalPath.demodsVersion, 2);
    EXPECT_EQ(familyDataOf(state()).signalPath.demodBlockStride, kSettingsStride);
    EXPECT_EQ(familyDataOf(state()).signalPath.demodBlockAttribute, 0x5Au);
    int row = -1;
    // The recorded demodBlockRow must be the settings feature's own row in the feature map.
    EXPECT_EQ(FeatureMapRowOf(settings, state().features, &row), QV_NO_ERROR);
    EXPECT_EQ(familyDataOf(state()).signalPath.demodBlockRow, row);

    const char* names[] = {"ADCSELECT", "ORDER", "TIMECONSTANT", "RATE", "TRIGGER",
                           "OSCSELECT", "HARMONIC", "PHASESHIFT", "SINC", "SAMPLE"};
    const TreeNode::Ptr demod = demods->childAt(5);
    EXPECT_EQ(demod->nodeTypeId(), 64);
    ASSERT_EQ(demod->childCount(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(demod->childAt(i)->getName(), names[i]);
        // The leaves' type ids run 65 through 74, right after the demodulator's 64, and their
        // sibling order counts from 1.
        EXPECT_EQ(demod->childAt(i)->nodeTypeId(), int32_t(65 + i));
        EXPECT_EQ(demod->childAt(i)->siblingOrder(), int64_t(i + 1));
    }
    // The read requests of demodulator 5; TRIGGER rides on RATE.
    const std::vector<test::DeviceEvent> requests = requestsIn(settingsAddress(5, 0), kSettingsStride);
    // There are ten leaves but only eight 4-byte read requests, at offsets 0, 4, …, 28. TRIGGER
    // has no word of its own, and neither does SAMPLE.
    ASSERT_EQ(requests.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(requests[i].address, settingsAddress(5, uint32_t(4 * i)));
        EXPECT_EQ(requests[i].length, 4u);
    }
    // Placeholders: inputs and oscillators by index within the counts known.
    EXPECT_EQ(storedU32(leaf(5, "ADCSELECT")), 5u);
    EXPECT_EQ(storedU32(leaf(5, "OSCSELECT")), 1u);
    EXPECT_EQ(familyDataOf(state()).shared.demodOscSelect[5], 1);
    // 0x80 is the stored form of harmonic 1, as the conversion table below shows.
    EXPECT_EQ(storedU32(leaf(5, "HARMONIC")), 0x80u);
    EXPECT_EQ(storedU32(leaf(5, "RATE")), 0xFFFFFFu);
}

TEST_F(DemodsSettingsTest, OrderHarmonicAndPhaseConversions) {
    buildDemods();
    struct Case {
        const char* leaf;
        std::size_t demod;
        int64_t written;
        uint32_t stored;
        int64_t replied;
    };
    // ORDER is stored as order minus one and limited to 1..8: 0 and -3 store 0 and reply 1, and 9
    // stores 7 and replies 8. HARMONIC is stored shifted left by 7, so 1023 stores 0x1FF80. Values
    // below 1 become 1, and values above 1023 store 0x1FFFF and reply 1023. On demodulator 6 a
    // write of 5 ends at 2.
    const Case integers[] = {{"ORDER", 0, 0, 0, 1},          {"ORDER", 0, -3, 0, 1},
                             {"ORDER", 0, 9, 7, 8},          {"HARMONIC", 0, 1, 0x80, 1},
                             {"HARMONIC", 0, 0, 0x80, 1},    {"HARMONIC", 0, 1023, 0x1FF80, 1023},
                             {"HARMONIC", 0, 1024, 0x1FFFF, 1023}, {"HARMONIC", 0, 4294967295, 0x1FFFF, 1023},
                             {"HARMONIC", 6, 5, 0x100, 2},   {"HARMONIC", 7, -5, 0x80, 1}};
    for (const Case& c : integers) {
        const int32_t id = leaf(c.demod, c.leaf);
        const std::vector<OutputRecord> out = writeInteger(id, c.written);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(storedU32(id), c.stored) << c.leaf << " " << c.written;
        EXPECT_EQ(out[0].asInteger(), c.replied) << c.leaf << " " << c.written;
    }
    const int32_t order = leaf(0, "ORDER");
    // A delivered ORDER word of 3 is pushed and read back as order 4, the word plus one.
    EXPECT_EQ(deliver(settingsAddress(0, 4), word(3))[0].asInteger(), 4);
    EXPECT_EQ(read(order)[0].asInteger(), 4);
    const int32_t harmonic = leaf(1, "HARMONIC");
    // A delivered harmonic is read back as the word shifted right by 7, and never below 1. For
    // example, 0x81 gives 1, 0x100 gives 2 and 0 gives 1.
    for (const std::pair<uint32_t, int64_t>& w : {std::pair<uint32_t, int64_t>{0x81, 1}, {0x100, 2}, {0, 1}}) {
        deliver(settingsAddress(1, 0x14), word(w.first));
        EXPECT_EQ(read(harmonic)[0].asInteger(), w.second) << w.first;
    }

    struct PhaseCase {
        double written;
        uint32_t stored;
        double replied;
    };
    const int32_t phase = leaf(0, "PHASESHIFT");
    // The phase is wrapped into [0, 360) and stored truncated as degrees × 0xFFFFFF / 360. For
    // example, 90 gives 4194303.75, stored as 4194303, and 720.5 wraps to 0.5 and stores 23301. On
    // reading, words of 0x800000 and above are taken as negative. So -0.0001 stores 16777210 and
    // replies about -0.000107. The non-finite rows expect the word left by that -0.0001 write.
    const PhaseCase phases[] = {{90, 4194303, 89.999984},       {-90, 12582911, -90.0000054},
                                {180, 8388607, 179.9999893},    {360, 0, 0.0},
                                {720.5, 23301, 0.4999852},      {-0.0001, 16777210, -0.0001073},
                                {std::nan(""), 16777210, 0.0},  {HUGE_VAL, 16777210, 0.0},
                                {-HUGE_VAL, 16777210, 0.0}};
    for (const PhaseCase& c : phases) {
        const std::vector<OutputRecord> out = writeDouble(phase, c.written);
        if (!std::isfinite(c.written)) {  // refused, a wrap has no place for it: the phase before stays
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(storedU32(phase), c.stored);
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(storedU32(phase), c.stored) << c.written;
        EXPECT_NEAR(out[0].asDouble(), c.replied, 1e-6) << c.written;
    }
    // Even huge or infinite inputs must give a word below 0xFFFFFF.
    for (double huge : {1e300, -1e300, 1e20, -HUGE_VAL}) EXPECT_LT(DemodPhaseWord(huge), 16777215u) << huge;
    // 0x800000 × 360 / 0xFFFFFF is about 180.0000107, which less 360 gives -179.9999893. 0xFFFFFF
    // comes out at exactly 0.
    EXPECT_NEAR(DemodPhaseDegrees(0x800000), -179.9999893, 1e-6);
    EXPECT_EQ(DemodPhaseDegrees(0xFFFFFF), 0.0);
}

TEST_F(DemodsSettingsTest, InputSelectionIsLimitedToTheInputsThereAre) {
    buildDemods(2);
    const int32_t adc = leaf(1, "ADCSELECT");
    // The strobe mark is cleared first so the write's own effect on it can be seen.
    state().pidStrobePending = false;
    // With version 2, a write of 9 is limited to input 5 and -1 to 0. The limited value is what is
    // stored, replied and recorded in demodInputIndex.
    std::vector<OutputRecord> out = writeInteger(adc, 9);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].asInteger(), 5);
    EXPECT_EQ(storedU32(adc), 5u);
    EXPECT_EQ(state().groups.demodInputIndex[1], 5);
    EXPECT_TRUE(state().pidStrobePending);
    writeInteger(adc, -1);
    EXPECT_EQ(storedU32(adc), 0u);
    // A repeated value is sent again but needs no strobe.
    send();
    state().pidStrobePending = false;
    out = writeInteger(adc, 0);
    // Writing the value already held still yields a record to send, flagged reply-only, and it
    // raises no strobe.
    EXPECT_EQ(out[0].header.flags, VALUE_FLAG_REPLY_ONLY);
    EXPECT_FALSE(state().pidStrobePending);
    EXPECT_EQ(send().size(), 1u);

    // The instrument's word: the update pushes it limited; a message from the
    // block's start also records the input.
    out = deliver(settingsAddress(1, 0), word(7));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].asInteger(), 5);
    EXPECT_EQ(state().groups.demodInputIndex[1], 5);
    EXPECT_TRUE(state().pidStrobePending);
    std::vector<uint8_t> tail(8, 0);
    le::put32(tail.data(), 1);  // ORDER and TIMECONSTANT, from inside the block
    // This message starts at offset 4, past ADCSELECT, so it leaves demodInputIndex as it was.
    deliver(settingsAddress(1, 4), tail);
    EXPECT_EQ(state().groups.demodInputIndex[1], 5);
}

TEST_F(DemodsSettingsTest, VersionOneFixesInputsAndOscillators) {
    buildDemods(1);
    // With version 1 a write of 3 gives each demodulator a fixed input: 4 and 7 get 1, 0 and 6 get
    // 0. Reading back gives the same value.
    for (const std::pair<std::size_t, int64_t>& c : {std::pair<std::size_t, int64_t>{4, 1}, {6, 0}, {7, 1}, {0, 0}}) {
        const std::vector<OutputRecord> out = writeInteger(leaf(c.first, "ADCSELECT"), 3);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].asInteger(), c.second) << c.first;
        EXPECT_EQ(read(leaf(c.first, "ADCSELECT"))[0].asInteger(), c.second);
    }
    // Version 1 also fixes the oscillators: demodulator 6 gets 0 and demodulator 2 gets 1,
    // whatever is written.
    EXPECT_EQ(writeInteger(leaf(6, "OSCSELECT"), 1)[0].asInteger(), 0);
    EXPECT_EQ(writeInteger(leaf(2, "OSCSELECT"), 9)[0].asInteger(), 1);
}

TEST_F(DemodsSettingsTest, OscillatorSelectionByVersion) {
    buildDemods(2);
    // With version 2 a written oscillator of 5 is limited to 1 and recorded in demodOscSelect.
    EXPECT_EQ(writeInteger(leaf(0, "OSCSELECT"), 5)[0].asInteger(), 1);
    EXPECT_EQ(familyDataOf(state()).shared.demodOscSelect[0], 1);
    const std::vector<OutputRecord> pushed = deliver(settingsAddress(3, 0x10), word(9));
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].asInteger(), 9);  // the instrument's word is not limited
    EXPECT_EQ(familyDataOf(state()).shared.demodOscSelect[3], 9);
}

TEST_F(DemodsSettingsTest, VersionThreeFixesTheOscillatorsOfDemodulatorsSixAndSeven) {
    buildDemods(3);
    // With version 3, demodulator 7 keeps oscillator 7 on a write of 0, while demodulator 5
    // accepts 0.
    EXPECT_EQ(writeInteger(leaf(7, "OSCSELECT"), 0)[0].asInteger(), 7);
    EXPECT_EQ(writeInteger(leaf(5, "OSCSELECT"), 0)[0].asInteger(), 0);
}

TEST_F(DemodsSettingsTest, SincFilterMovesItsOscillator) {
    buildDemods(2);
    writeDouble(freq(1), 1000000);
    writeInteger(leaf(2, "OSCSELECT"), 1);
    send();
    // Turning SINC on (any nonzero write replies 1) also rewrites the selected oscillator's FREQ.
    // This yields a second record with the new exact frequency.
    std::vector<OutputRecord> out = writeInteger(leaf(2, "SINC"), 5);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].asInteger(), 1);
    EXPECT_EQ(out[1].header.endpointId, uint32_t(freq(1)));
    EXPECT_EQ(out[1].asDouble(), 460526.31578948675);
    EXPECT_EQ(send().size(), 2u);  // SINC and the oscillator's FREQ
    // SINC is already on, so this write changes nothing: a single reply-only record and no
    // frequency record.
    out = writeInteger(leaf(2, "SINC"), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.flags, VALUE_FLAG_REPLY_ONLY);

    // Choosing another oscillator with the sinc filter on moves that one too.
    writeDouble(freq(0), 300000);
    // With SINC on, selecting oscillator 0 first emits that oscillator's rewritten FREQ, then the
    // selection's own record.
    out = writeInteger(leaf(2, "OSCSELECT"), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].header.endpointId, uint32_t(freq(0)));
    EXPECT_EQ(out[0].asDouble(), 230263.15789437035);
    // The instrument switching the filter off and on again.
    EXPECT_EQ(deliver(settingsAddress(2, 0x1C), word(0)).size(), 1u);
    EXPECT_EQ(familyDataOf(state()).signalPath.demodSincEnable[2], 0);
    // A delivered SINC word of 2 is reported as 1 and sets demodSincEnable, just as 0 clears it.
    EXPECT_EQ(deliver(settingsAddress(2, 0x1C), word(2))[0].asInteger(), 1);
    EXPECT_EQ(familyDataOf(state()).signalPath.demodSincEnable[2], 1);
}

TEST_F(DemodsSettingsTest, FullOutputFifoKeepsTheStoredWordAndTheMark) {
    buildDemods(2);
    // With the output FIFO full, the post fails with QV_OVERFLOW. ORDER keeps its stored word 3,
    // and the record is still sent once room is made.
    dev.fillOutput();
    EXPECT_EQ(post(test::setInteger(leaf(0, "ORDER"), 4)), QV_OVERFLOW);
    EXPECT_EQ(storedU32(leaf(0, "ORDER")), 3u);
    dev.takeOutput();
    EXPECT_EQ(send().size(), 1u);
    // The sinc step is skipped when the reply did not fit.
    dev.fillOutput();
    // An overflowing SINC write skips the frequency step, so oscillator 0's stored frequency word
    // is unchanged.
    EXPECT_EQ(post(test::setInteger(leaf(0, "SINC"), 1)), QV_OVERFLOW);
    EXPECT_EQ(storedU64(freq(0)), 134035703u);
}

}  // namespace
}  // namespace tarnix
