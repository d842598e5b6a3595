// Samples the instrument lost, found in the gaps of the sample times, and
// the warning line that reports them at most once a second per device.
#include "groups/DemodSampleLoss.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kStep = 114 * 4;

struct LossCase {
    const char* what;
    std::vector<uint64_t> times;  // of one demodulator, in steps of kStep unless stated
    uint64_t lost;
};

// Names the case in test listings (its own words, not its bytes).
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.what; }

class DemodSampleLossCases : public ::testing::TestWithParam<LossCase> {};

TEST_P(DemodSampleLossCases, CountsOnlyWholeStepsMissingInASteadyStream) {
    DemodSampleLoss loss;
    for (uint64_t t : GetParam().times) loss.note(3, t);
    EXPECT_EQ(loss.unconfirmed(), GetParam().lost) << GetParam().what;
    EXPECT_EQ(loss.pending(), 0u) << "counted as lost before the instrument said so";
}

constexpr uint64_t S = kStep;
constexpr uint64_t kWrap = uint64_t(1) << 48;

INSTANTIATE_TEST_SUITE_P(
    Gaps, DemodSampleLossCases,
    ::testing::Values(
        LossCase{"one step each", {S, 2 * S, 3 * S, 4 * S, 5 * S}, 0},
        LossCase{"five missing", {S, 2 * S, 3 * S, 9 * S, 10 * S, 11 * S}, 5},
        LossCase{"two gaps", {S, 2 * S, 3 * S, 5 * S, 6 * S, 106 * S, 107 * S}, 1 + 99},
        // The spacing after a gap is the new one: the rate went down, nothing lost.
        LossCase{"slower rate", {S, 2 * S, 3 * S, 5 * S, 7 * S, 9 * S, 11 * S}, 0},
        LossCase{"slower rate, then a gap", {S, 2 * S, 3 * S, 7 * S, 11 * S, 15 * S, 23 * S, 27 * S}, 1},
        LossCase{"faster rate", {4 * S, 8 * S, 12 * S, 13 * S, 14 * S, 15 * S, 17 * S, 18 * S}, 1},
        // Not steady yet: the first spacings say nothing about the step.
        LossCase{"gap before a step is known", {S, 5 * S, 6 * S, 7 * S}, 0},
        // Triggered samples: no steady step, no loss.
        LossCase{"irregular times", {100, 350, 1000, 1250, 2000, 4250, 4500}, 0},
        LossCase{"across the 48-bit wrap", {kWrap - 2 * S, kWrap - S, 0, 3 * S, 4 * S}, 2},
        LossCase{"a sample seen twice", {S, 2 * S, 2 * S, 3 * S, 4 * S}, 0}));

TEST(DemodSampleLossTest, OneLineASecondPerDeviceWithTheCountsSinceTheLastLine) {
    DemodSampleLoss loss;
    const DemodSampleLoss::Clock::time_point start{};
    uint64_t t0 = S, t2 = S;
    // Demodulator 0 loses `n0` and demodulator 2 loses `n2` samples, each in one gap.
    const auto lose = [&](uint64_t n0, uint64_t n2) {
        for (uint64_t n : {uint64_t(0), n0, uint64_t(0), uint64_t(0)}) loss.note(0, t0 += (n + 1) * S);
        for (uint64_t n : {uint64_t(0), n2, uint64_t(0), uint64_t(0)}) loss.note(2, t2 += (n + 1) * S);
        loss.status(n0 + n2 != 0, std::max(t0, t2));
    };
    struct Step {
        std::chrono::milliseconds at;
        uint64_t lost0, lost2;
        const char* line;  // expected, "" for none
    };
    const Step steps[] = {
        {0ms, 0, 0, ""},
        {10ms, 7, 0, "DEV1234: the instrument's sample FIFO overflowed (the host did not read fast enough); "
                     "samples lost since the last report: 7 of DEMODS/0."},
        {500ms, 10, 20, ""},
        {900ms, 1, 0, ""},
        {1010ms, 0, 2, "DEV1234: the instrument's sample FIFO overflowed (the host did not read fast enough); "
                       "samples lost since the last report: 11 of DEMODS/0, 22 of DEMODS/2."},
        {1500ms, 0, 0, ""},
        {5000ms, 0, 3, "DEV1234: the instrument's sample FIFO overflowed (the host did not read fast enough); "
                       "samples lost since the last report: 3 of DEMODS/2."},
    };
    for (const Step& step : steps) {
        lose(step.lost0, step.lost2);
        EXPECT_EQ(loss.report(1234, start + step.at), step.line) << "at " << step.at.count() << " ms";
    }
    EXPECT_EQ(loss.pending(), 0u);
}


// What the samples show and what the instrument's status blocks say, in the
// order they arrive: 'g' a gap of 5 samples of demodulator 3, 'L' a status
// block with the demod-data-lost bit, '.' one without, 'r' a report line due.
struct ReportCase {
    const char* events;
    uint64_t lost;     // counted as lost
    bool uncounted;    // a loss the instrument reported that no gap explains
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.events; }

class DemodSampleLossReports : public ::testing::TestWithParam<ReportCase> {};

// The samples counted in the lines, and whether one says it could not count.
struct Reported {
    uint64_t lost = 0;
    bool uncounted = false;

    void take(const std::string& line, std::size_t demod) {
        const std::string unit = " of DEMODS/" + std::to_string(demod);
        const std::size_t at = line.find(unit);
        if (at != std::string::npos) lost += std::stoull(line.substr(line.rfind(' ', at - 1) + 1));
        uncounted = uncounted || line.find("a number the host could not count") != std::string::npos;
    }
};

TEST_P(DemodSampleLossReports, AGapIsLostOnlyWhenTheInstrumentSaysSo) {
    DemodSampleLoss loss;
    DemodSampleLoss::Clock::time_point now{};
    Reported reported;
    uint64_t t = 0;
    for (int i = 0; i < 3; ++i) loss.note(3, t += S);
    for (const char* e = GetParam().events; *e; ++e) {
        if (*e == 'g') {
            loss.note(3, t += 6 * S);
            loss.note(3, t += S);
        } else if (*e == 'r') {
            reported.take(loss.report(7, now += 2s), 3);
        } else {
            loss.status(*e == 'L', t);
        }
    }
    EXPECT_EQ(loss.pending() + reported.lost, GetParam().lost);
    const std::string line = loss.report(7, now += 2s);
    reported.take(line, 3);
    EXPECT_EQ(reported.lost, GetParam().lost) << line;
    EXPECT_EQ(reported.uncounted, GetParam().uncounted) << line;
    if (GetParam().lost == 0 && !GetParam().uncounted) {
        EXPECT_EQ(line, "");
    }
    if (GetParam().lost != 0 && !GetParam().uncounted && std::strchr(GetParam().events, 'r') == nullptr) {
        EXPECT_EQ(line, "DEV7: the instrument's sample FIFO overflowed (the host did not read fast enough); "
                        "samples lost since the last report: " +
                            std::to_string(GetParam().lost) + " of DEMODS/3.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Status, DemodSampleLossReports,
    ::testing::Values(
        // Switched off and on again: the instrument lost nothing.
        ReportCase{"..g....", 0, false}, ReportCase{"g..L..", 0, true},
        // The bit after the gap, also one block late.
        ReportCase{".g.L.", 5, false}, ReportCase{"gL..", 5, false},
        // The bit before the gap: a gap while the last block had it.
        ReportCase{".Lg..", 5, false}, ReportCase{"LLgL.g..", 5, false},
        // The bit again for samples of a gap already counted (dropped before
        // the host read the sample after the gap), also once the gap was
        // reported: the same loss, told once.
        ReportCase{".LgL..", 5, false}, ReportCase{".LgrL....", 5, false}, ReportCase{".gLrL...", 5, false},
        // The bit without a gap the host could count: the instrument's word holds.
        ReportCase{"L..", 0, true}, ReportCase{"L.", 0, false}, ReportCase{"....", 0, false},
        ReportCase{".LgL..r..L..", 5, true}));

// Demodulator 3 streams while demodulator 0 loses samples, and the bit is set
// in every status block; the host writes demodulator 3's rate off and on
// again. What the host knows of the instrument's time when it writes, and
// how far behind the samples still on their way are, varies.
struct SwitchCase {
    const char* what;
    uint64_t offAt;         // the instrument's time of the off write, in steps
    uint64_t onAt;          // of the on write
    uint64_t knownAtOff;    // the latest time the host knew at the off write
    uint64_t knownAtOn;     // at the on write
    bool restAfterOn;       // samples made before the off write reach the host after the on write
    uint32_t onDivider;     // the divider written to switch it on
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.what; }

class DemodSampleLossSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(DemodSampleLossSwitches, ATimeSwitchedOffIsNoLossWhateverTheOthersLose) {
    const SwitchCase& c = GetParam();
    DemodSampleLoss loss;
    constexpr uint32_t kOn = 4;
    constexpr uint32_t kOff = 0xFFFFFF;
    const uint64_t step3 = S;  // demodulator 3's step before the switch
    const uint64_t step3After = c.onDivider == kOn ? S : S * c.onDivider / kOn;
    uint64_t lost0 = 0;
    uint64_t t0 = 0;
    for (int i = 0; i < 3; ++i) loss.note(0, t0 += S);
    // Demodulator 0 loses 3 samples in every status interval; the status
    // block's time is `known`.
    const auto interval = [&](uint64_t known) {
        for (uint64_t n : {uint64_t(0), uint64_t(3), uint64_t(0), uint64_t(0)}) loss.note(0, t0 += (n + 1) * S);
        lost0 += 3;
        loss.status(true, known * S);
    };
    loss.rateWritten(3, kOn);
    // Demodulator 3's samples up to `until` (in steps), as far as the host has read them.
    uint64_t t3 = 0;
    const auto samples3 = [&](uint64_t until, uint64_t step) {
        while (t3 + step <= until * S) loss.note(3, t3 += step);
    };
    samples3(c.knownAtOff - 20, step3);  // the host lags behind
    interval(c.knownAtOff);
    loss.rateWritten(3, kOff);
    // The rest made before the switch.
    if (!c.restAfterOn) samples3(c.offAt, step3);
    interval(c.knownAtOn);
    loss.rateWritten(3, c.onDivider);
    if (c.restAfterOn) samples3(c.offAt, step3);
    interval(c.knownAtOn);
    // Back on: the new rate's clock, a step after the on write.
    t3 = (c.onAt + 1) * S;
    loss.note(3, t3);
    samples3(c.onAt + 100, step3After);
    interval(c.onAt + 100);
    interval(c.onAt + 101);
    const std::string line = loss.report(7, DemodSampleLoss::Clock::time_point{});
    EXPECT_EQ(line, "DEV7: the instrument's sample FIFO overflowed (the host did not read fast enough); "
                    "samples lost since the last report: " +
                        std::to_string(lost0) + " of DEMODS/0.");
    // After the switch, demodulator 3's own losses count again.
    samples3(c.onAt + 110, step3After);
    loss.note(3, t3 += 6 * step3After);
    loss.note(3, t3 += step3After);
    loss.status(true, (c.onAt + 120) * S);
    EXPECT_EQ(loss.pending(), 5u) << "the gap after the switch";
}

INSTANTIATE_TEST_SUITE_P(
    Switches, DemodSampleLossSwitches,
    ::testing::Values(
        SwitchCase{"a status block after the off write came before the on write", 1000, 3000, 1000, 2000, false, 4},
        SwitchCase{"switched on before any newer status block came", 1000, 1010, 1000, 1000, false, 4},
        SwitchCase{"samples made before the off write came after the on write", 1000, 3000, 990, 995, true, 4},
        SwitchCase{"switched on at another rate", 1000, 3000, 1000, 2000, false, 8}));
}  // namespace
}  // namespace tarnix
