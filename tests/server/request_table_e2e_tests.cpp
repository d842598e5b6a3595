// One table of writes, each carried out through the text protocol, the
// binary protocol and the client library against the qvServer program with a
// simulated instrument: number kinds (integers, doubles, NaN, infinities) x
// leaf kinds (a raw integer word, a clamped integer, a double with and one
// without a range, a phase, the server's own integer, read-only leaves) x
// refusal causes x path forms. Every way must give the row's outcome for every
// node it names, and leave the nodes holding what the row says. A second
// table sweeps every double setting of every simulated model with the
// infinities and NaN through the same three ways.
#include "OneInstrumentFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::BinaryAnswer;

constexpr double kInf = std::numeric_limits<double>::infinity();

// What became of one node of a write.
enum class Outcome {
    Stored,       // it took the value (what it stores: NodeOutcome::stored)
    Refused,      // it refused the value; it keeps its own
    NotWritable,  // it takes no number
};

// What became of a write as a whole when it named no node to write.
enum class Whole {
    PerNode,  // see the nodes
    NoNode,   // the paths name no node with a value
    TooLong,  // the path text is longer than a request path may be
};

struct NodeOutcome {
    const char* node;
    Outcome outcome;
    double stored = 0.0;
};

struct Number {
    bool integer;
    int64_t i;
    double d;
    const char* text;  // as typed in the text protocol
};

Number integerOf(int64_t i, const char* text) { return Number{true, i, 0.0, text}; }
Number doubleOf(double d, const char* text) { return Number{false, 0, d, text}; }

struct Row {
    const char* name;
    std::string paths;
    Number number;
    std::vector<NodeOutcome> nodes;
    Whole whole = Whole::PerNode;
};

const std::string kReg10 = "/DEV1234/CPUS/0/USERREGS/10";
const std::string kReg11 = "/DEV1234/CPUS/0/USERREGS/11";
const std::string kReg12 = "/DEV1234/CPUS/0/USERREGS/12";
const std::string kOrder = "/DEV1234/DEMODS/0/ORDER";
const std::string kFreq = "/DEV1234/OSCS/0/FREQ";
const std::string kGain = "/DEV1234/PIDS/0/P";
const std::string kPhase = "/DEV1234/DEMODS/0/PHASESHIFT";
const std::string kLevel = "/QV/DEBUG/LEVEL";
const std::string kSerialNode = "/DEV1234/FEATURES/SERIAL";
const std::string kRevision = "/DEV1234/SYSTEM/HWREVISION";

// The values the numeric nodes hold before each write.
const std::map<std::string, double> kStart = {
    {kReg10, 1234}, {kReg11, 1234}, {kReg12, 1234}, {kOrder, 4}, {kFreq, 12345.0}, {kGain, 0.5}, {kPhase, 45.0},
    {kLevel, 3},
};
// The nodes among them that hold a double.
const std::set<std::string> kDoubles = {kFreq, kGain, kPhase};

// The node through a path of exactly `length` characters: empty segments
// (which every protocol takes) fill it.
std::string padded(const std::string& path, std::size_t length) {
    return "/DEV1234" + std::string(length - path.size(), '/') + path.substr(8);
}

std::vector<Row> rows() {
    const double kFloatMax = double(std::numeric_limits<float>::max());
    const double kFreqMax = 99999999.99999964;
    return {
        // An integer leaf (a raw 32-bit word) judges the integer it would
        // store, whatever type the request carried.
        {"integer 7", kReg10, integerOf(7, "7"), {{kReg10.c_str(), Outcome::Stored, 7}}},
        {"double 7.9 cut to 7", kReg10, doubleOf(7.9, "7.9"), {{kReg10.c_str(), Outcome::Stored, 7}}},
        {"double 2^32-1", kReg10, doubleOf(4294967295.0, "4294967295.0"),
         {{kReg10.c_str(), Outcome::Stored, 4294967295.0}}},
        {"integer 2^32+1", kReg10, integerOf(4294967297, "4294967297"), {{kReg10.c_str(), Outcome::Refused}}},
        {"double 2^32+1", kReg10, doubleOf(4294967297.0, "4294967297.0"), {{kReg10.c_str(), Outcome::Refused}}},
        {"double -2^40", kReg10, doubleOf(-1099511627776.0, "-1099511627776.0"),
         {{kReg10.c_str(), Outcome::Refused}}},
        {"double 1e30", kReg10, doubleOf(1e30, "1e30"), {{kReg10.c_str(), Outcome::Refused}}},
        {"integer -2^63", kReg10, integerOf(std::numeric_limits<int64_t>::min(), "-9223372036854775808"),
         {{kReg10.c_str(), Outcome::Refused}}},
        {"NaN", kReg10, doubleOf(std::nan(""), "(0/0)"), {{kReg10.c_str(), Outcome::Refused}}},
        {"infinity", kReg10, doubleOf(kInf, "(1/0)"), {{kReg10.c_str(), Outcome::Refused}}},
        // An integer leaf with a range clamps what fits a word.
        {"clamped integer 9", kOrder, integerOf(9, "9"), {{kOrder.c_str(), Outcome::Stored, 8}}},
        {"clamped integer, double 1e30", kOrder, doubleOf(1e30, "1e30"), {{kOrder.c_str(), Outcome::Refused}}},
        // A double leaf with a range clamps every double but NaN.
        {"double leaf 1e30", kFreq, doubleOf(1e30, "1e30"), {{kFreq.c_str(), Outcome::Stored, kFreqMax}}},
        {"double leaf -infinity", kFreq, doubleOf(-kInf, "(-1/0)"), {{kFreq.c_str(), Outcome::Stored, 0.0}}},
        {"double leaf integer 2^32+1", kFreq, integerOf(4294967297, "4294967297"),
         {{kFreq.c_str(), Outcome::Refused}}},
        {"double leaf NaN", kFreq, doubleOf(std::nan(""), "(0/0)"), {{kFreq.c_str(), Outcome::Refused}}},
        // A double leaf without a range takes no infinity.
        {"rangeless double 1e300", kGain, doubleOf(1e300, "1e300"), {{kGain.c_str(), Outcome::Stored, kFloatMax}}},
        {"rangeless double infinity", kGain, doubleOf(kInf, "(1/0)"), {{kGain.c_str(), Outcome::Refused}}},
        // A phase wraps: a finite number finds its place on the circle, an
        // infinity has none.
        {"phase 405", kPhase, doubleOf(405.0, "405.0"), {{kPhase.c_str(), Outcome::Stored, 44.99998122453577}}},
        {"phase infinity", kPhase, doubleOf(kInf, "(1/0)"), {{kPhase.c_str(), Outcome::Refused}}},
        {"phase -infinity", kPhase, doubleOf(-kInf, "(-1/0)"), {{kPhase.c_str(), Outcome::Refused}}},
        {"phase 1e300", kPhase, doubleOf(1e300, "1e300"), {{kPhase.c_str(), Outcome::Stored, 0.0}}},
        {"phase NaN", kPhase, doubleOf(std::nan(""), "(0/0)"), {{kPhase.c_str(), Outcome::Refused}}},
        // The server's own integer leaf.
        {"server leaf 3", kLevel, integerOf(3, "3"), {{kLevel.c_str(), Outcome::Stored, 3}}},
        {"server leaf double 2^32+1", kLevel, doubleOf(4294967297.0, "4294967297.0"),
         {{kLevel.c_str(), Outcome::Refused}}},
        {"server leaf NaN", kLevel, doubleOf(std::nan(""), "(0/0)"), {{kLevel.c_str(), Outcome::Refused}}},
        // Read-only leaves.
        {"read-only bytes", kSerialNode, integerOf(9, "9"), {{kSerialNode.c_str(), Outcome::NotWritable}}},
        {"read-only integer", kRevision, doubleOf(1.0, "1.0"), {{kRevision.c_str(), Outcome::NotWritable}}},
        // Path forms.
        {"relative to the root, lower case", "dev1234/cpus/0/userregs/10", doubleOf(4294967297.0, "4294967297.0"),
         {{kReg10.c_str(), Outcome::Refused}}},
        {"serial number", "/1234/CPUS/0/USERREGS/10", integerOf(7, "7"), {{kReg10.c_str(), Outcome::Stored, 7}}},
        {"wildcard", "/DEV1234/CPUS/*/USERREGS/10", integerOf(4294967297, "4294967297"),
         {{kReg10.c_str(), Outcome::Refused}}},
        {"two paths", kReg10 + " " + kReg12, doubleOf(4294967297.0, "4294967297.0"),
         {{kReg10.c_str(), Outcome::Refused}, {kReg12.c_str(), Outcome::Refused}}},
        {"two paths, one read-only", kReg11 + " " + kSerialNode, integerOf(9, "9"),
         {{kReg11.c_str(), Outcome::Stored, 9}, {kSerialNode.c_str(), Outcome::NotWritable}}},
        {"256 characters", padded(kReg10, 256), integerOf(7, "7"), {{kReg10.c_str(), Outcome::Stored, 7}}},
        {"257 characters", padded(kReg10, 257), integerOf(7, "7"), {}, Whole::TooLong},
        {"no node", "/DEV1234/NOSUCH", integerOf(1, "1"), {}, Whole::NoNode},
        {"no node, double", "/DEV1234/NOSUCH", doubleOf(1.5, "1.5"), {}, Whole::NoNode},
    };
}

std::size_t countOf(const Row& row, Outcome outcome) {
    std::size_t n = 0;
    for (const NodeOutcome& node : row.nodes) n += node.outcome == outcome ? 1 : 0;
    return n;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back(text.substr(at, end + 1 - at));
    }
    return lines;
}

class RequestTable : public test::OneInstrumentFixture {
protected:
    // Sets the row's numeric nodes to their start values and notes what
    // they hold then.
    void reset(const Row& row) {
        held_.clear();
        for (const NodeOutcome& node : row.nodes) {
            const auto start = kStart.find(node.node);
            if (start == kStart.end()) continue;
            const BinaryAnswer answer = kDoubles.count(node.node) != 0
                                            ? binary_->setDouble(node.node, start->second)
                                            : binary_->setInteger(node.node, int64_t(start->second));
            ASSERT_TRUE(answer.answered && answer.errors.empty()) << node.node;
            held_[node.node] = binary_->number(node.node);
        }
    }

    // The text lines a write brings: everything before the answer of a read
    // sent behind it to the same tree (a session's requests to one tree are
    // answered in order).
    std::string textWrite(const Row& row) {
        const bool server = row.paths.compare(0, 4, "/QV/") == 0;
        const std::string mark = server ? "/QV/CLOCKBASE: 10\r\n" : "/DEV1234/CLOCKBASE: 210000000\r\n";
        probe_->clear();
        EXPECT_TRUE(probe_->send(row.paths + " " + row.number.text + "\n" + (server ? "/QV" : "/DEV1234") +
                                 "/CLOCKBASE ?\n"));
        EXPECT_TRUE(probe_->waitFor(mark)) << probe_->received();
        const std::string received = probe_->received();
        const std::size_t at = received.rfind(mark);
        return at == std::string::npos ? received : received.substr(0, at);
    }

public:
    // Each way checks that its answer says the row's outcome.
    void viaText(const Row& row) {
        const std::string answer = textWrite(row);
        if (row.whole != Whole::PerNode) {
            const char* expected = row.whole == Whole::TooLong ? "ERROR: Invalid Path\n"
                                   : row.number.integer     ? "ERROR: No Node to write to\n"
                                                            : "ERROR: Invalid Path\n";
            EXPECT_EQ(answer, expected);
            return;
        }
        std::size_t failed = 0;
        std::size_t values = 0;
        for (const std::string& line : linesOf(answer)) {
            if (line == "ERROR: Command failed\n") {
                ++failed;
            } else {
                bool ofNode = false;
                for (const NodeOutcome& node : row.nodes) ofNode = ofNode || line.rfind(std::string(node.node) + ": ", 0) == 0;
                EXPECT_TRUE(ofNode) << line;
                ++values;
            }
        }
        EXPECT_EQ(failed, countOf(row, Outcome::Refused) + countOf(row, Outcome::NotWritable)) << answer;
        EXPECT_EQ(values, countOf(row, Outcome::Stored)) << answer;
    }

    void viaBinary(const Row& row) {
        const BinaryAnswer answer = row.number.integer ? binary_->setInteger(row.paths, row.number.i)
                                                       : binary_->setDouble(row.paths, row.number.d);
        ASSERT_TRUE(answer.answered);
        if (row.whole == Whole::TooLong) {
            EXPECT_FALSE(answer.counted);
            EXPECT_EQ(answer.errors, std::vector<uint16_t>{wire::ERROR_COMMAND_FAILED});
            return;
        }
        EXPECT_TRUE(answer.counted);
        EXPECT_EQ(answer.count, row.nodes.size());
        EXPECT_EQ(answer.events(), countOf(row, Outcome::Stored));
        std::multiset<uint16_t> expected;
        for (std::size_t i = 0; i < countOf(row, Outcome::Refused); ++i) expected.insert(wire::ERROR_COMMAND_FAILED);
        for (std::size_t i = 0; i < countOf(row, Outcome::NotWritable); ++i) expected.insert(wire::ERROR_NOT_FOUND);
        EXPECT_EQ(std::multiset<uint16_t>(answer.errors.begin(), answer.errors.end()), expected);
    }

    void viaClient(const Row& row) {
        const QV_STATUS status = row.number.integer ? qvAPISetValueI(handle_.get(), row.paths.c_str(), row.number.i)
                                                    : qvAPISetValueD(handle_.get(), row.paths.c_str(), row.number.d);
        QV_STATUS expected = QV_NO_ERROR;
        if (row.whole == Whole::TooLong)
            expected = QV_BUFFER_TOO_SMALL;
        else if (row.whole == Whole::NoNode || countOf(row, Outcome::NotWritable) != 0)
            expected = QV_VALUE_NOT_FOUND;
        else if (countOf(row, Outcome::Refused) != 0)
            expected = QV_COMMAND_SERVER_FAILED;
        EXPECT_EQ(status, expected);
    }

protected:
    // Every numeric node holds what the row says.
    void checkValues(const Row& row) {
        for (const NodeOutcome& node : row.nodes) {
            const auto held = held_.find(node.node);
            if (held == held_.end()) continue;
            const double expected = node.outcome == Outcome::Stored ? node.stored : held->second;
            EXPECT_EQ(binary_->number(node.node), expected) << node.node;
        }
    }

    std::map<std::string, double> held_;
};

TEST_F(RequestTable, EveryWriteHasTheSameOutcomeThroughTextBinaryAndTheClientLibrary) {
    const std::pair<const char*, void (RequestTable::*)(const Row&)> ways[] = {
        {"text", &RequestTable::viaText}, {"binary", &RequestTable::viaBinary}, {"client", &RequestTable::viaClient}};
    for (const Row& row : rows()) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(way.first) + ": " + row.name);
            reset(row);
            (this->*way.second)(row);
            checkValues(row);
        }
    }
    EXPECT_TRUE(server_->running());
}

// What became of a write to one leaf through one way in.
struct Seen {
    enum Fate { Unclear, Refused, Stored } fate = Unclear;
    double held = std::nan("");  // what the leaf holds afterwards
};

struct Model {
    uint32_t serial;
    const char* name;
};

// Every kind of LQ3 the simulator offers; the fixture's instrument is the
// standard one.
const Model kModels[] = {{1234, "standard"}, {2345, "single-input"}, {3456, "multi-cpu"}};

// One instrument of each simulated model.
class DoubleSettingsSweep : public test::OneInstrumentFixture {
protected:
    void SetUp() override {
        OneInstrumentFixture::SetUp();
        if (HasFatalFailure()) return;
        for (const Model& model : kModels) {
            if (model.serial == kSerial) continue;
            others_.push_back(plug(model.serial, {"--running", "--model", model.name}));
            ASSERT_TRUE(trees_->waitFor(test::addLine(model.serial), 15s)) << trees_->received();
        }
    }
    void TearDown() override {
        for (auto& other : others_) other->unplug();
        for (const Model& model : kModels)
            if (model.serial != kSerial && trees_) {
                EXPECT_TRUE(trees_->waitFor(test::removeLine(model.serial), 10s)) << trees_->received();
            }
        others_.clear();
        OneInstrumentFixture::TearDown();
    }

    // The settings of every instrument that hold a double.
    std::vector<std::string> doubleSettings() {
        const BinaryAnswer listing = binary_->ask(
            wire::MSG_LIST_NODES, test::withU32(test::pathBody("/"), QV_LIST_RECURSIVE | QV_LIST_ABSOLUTE_PATH |
                                                                         QV_LIST_LEAVES_ONLY | QV_LIST_SETTINGS_ONLY));
        EXPECT_TRUE(listing.answered);
        std::vector<std::string> leaves;
        for (const std::string& line : linesOf(listing.listing)) {
            const std::string leaf = line.substr(0, line.size() - 1);
            if (leaf.compare(0, 4, "/DEV") != 0) continue;
            const BinaryAnswer got = binary_->get(leaf);
            double value = 0.0;
            if (got.number(value) && !got.integerKind()) leaves.push_back(leaf);
        }
        return leaves;
    }

    // The text answers to `commands` (lines), each line whole: what comes
    // before the answer of a read of the leaf's instrument's clock base sent
    // behind them (a session's requests to one tree are answered in order).
    std::vector<std::string> textAnswers(const std::string& leaf, const std::string& commands) {
        const std::string clockBase = leaf.substr(0, leaf.find('/', 1)) + "/CLOCKBASE";
        const std::string mark = clockBase + ": 210000000\r\n";
        probe_->clear();
        EXPECT_TRUE(probe_->send(commands + clockBase + " ?\n"));
        EXPECT_TRUE(probe_->waitFor(mark)) << probe_->received();
        const std::string received = probe_->received();
        return linesOf(received.substr(0, received.rfind(mark)));
    }

public:
    // Each way writes the number and tells what became of it; it checks that
    // a refused write kept the value held before (`before`, and the text
    // protocol's line of it) and that a stored one answered the value the
    // leaf then holds, a finite one.
    Seen viaText(const std::string& leaf, const Number& number, double before) {
        const std::vector<std::string> held = textAnswers(leaf, leaf + " ?\n");
        const std::vector<std::string> lines = textAnswers(leaf, leaf + " " + number.text + "\n" + leaf + " ?\n");
        Seen seen;
        if (held.size() != 1 || lines.size() != 2) {
            ADD_FAILURE() << "text answers: " << testing::PrintToString(lines);
            return seen;
        }
        if (lines[0] == "ERROR: Command failed\n") {
            seen.fate = Seen::Refused;
            EXPECT_EQ(lines[1], held[0]);
        } else if (lines[0] == lines[1] && lines[0].find("inf") == std::string::npos &&
                   lines[0].find("nan") == std::string::npos) {
            seen.fate = Seen::Stored;
        } else {
            ADD_FAILURE() << "text answers: " << testing::PrintToString(lines);
        }
        seen.held = binary_->number(leaf);
        if (seen.fate == Seen::Refused) {
            EXPECT_EQ(seen.held, before);
        }
        return seen;
    }

    Seen viaBinary(const std::string& leaf, const Number& number, double before) {
        const BinaryAnswer answer = binary_->setDouble(leaf, number.d);
        Seen seen;
        seen.held = binary_->number(leaf);
        double reported = std::nan("");
        if (answer.answered && answer.count == 1 && answer.errors == std::vector<uint16_t>{wire::ERROR_COMMAND_FAILED}) {
            seen.fate = Seen::Refused;
            EXPECT_EQ(seen.held, before);
        } else if (answer.answered && answer.count == 1 && answer.number(reported) && std::isfinite(reported)) {
            seen.fate = Seen::Stored;
            EXPECT_EQ(seen.held, reported);
        } else {
            ADD_FAILURE() << "binary answer: count " << answer.count << ", " << answer.values.size()
                          << " answers, errors " << testing::PrintToString(answer.errors);
        }
        return seen;
    }

    Seen viaClient(const std::string& leaf, const Number& number, double before) {
        const uint32_t status = qvAPISetValueD(handle_.get(), leaf.c_str(), number.d);
        Seen seen;
        EXPECT_EQ(qvAPIGetValueD(handle_.get(), leaf.c_str(), &seen.held), QV_NO_ERROR);
        if (status == QV_COMMAND_SERVER_FAILED) {
            seen.fate = Seen::Refused;
            EXPECT_EQ(seen.held, before);
        } else if (status == QV_NO_ERROR && std::isfinite(seen.held)) {
            seen.fate = Seen::Stored;
        } else {
            ADD_FAILURE() << "client status " << status << ", holds " << seen.held;
        }
        return seen;
    }

protected:
    std::vector<std::unique_ptr<test::Simulator>> others_;
};

TEST_F(DoubleSettingsSweep, EachRefusesANonFiniteNumberOrStoresTheValueItReportsAlikeThroughEveryWayIn) {
    const std::vector<std::string> leaves = doubleSettings();
    for (const Model& model : kModels) {
        const std::string device = "/DEV" + std::to_string(model.serial) + "/";
        std::size_t count = 0;
        for (const std::string& leaf : leaves) count += leaf.compare(0, device.size(), device) == 0 ? 1 : 0;
        EXPECT_GE(count, 50u) << model.name;
    }
    const Number numbers[] = {doubleOf(kInf, "(1/0)"), doubleOf(-kInf, "(-1/0)"), doubleOf(std::nan(""), "(0/0)")};
    const std::pair<const char*, Seen (DoubleSettingsSweep::*)(const std::string&, const Number&, double)> ways[] = {
        {"text", &DoubleSettingsSweep::viaText},
        {"binary", &DoubleSettingsSweep::viaBinary},
        {"client", &DoubleSettingsSweep::viaClient}};
    for (const std::string& leaf : leaves) {
        const double start = binary_->number(leaf);
        for (const Number& number : numbers) {
            SCOPED_TRACE(leaf + " " + number.text);
            std::vector<Seen> seen;
            for (const auto& way : ways) {
                SCOPED_TRACE(way.first);
                ASSERT_TRUE(binary_->setDouble(leaf, start).answered);
                const double before = binary_->number(leaf);
                seen.push_back((this->*way.second)(leaf, number, before));
            }
            // The same fate and the same value, whichever way the number came.
            for (std::size_t i = 1; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].fate, seen[0].fate) << ways[i].first << " against " << ways[0].first;
                EXPECT_EQ(seen[i].held, seen[0].held) << ways[i].first << " against " << ways[0].first;
            }
            if (std::isnan(number.d)) {
                EXPECT_EQ(seen[0].fate, Seen::Refused);
            }
        }
        ASSERT_TRUE(binary_->setDouble(leaf, start).answered);
    }
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace tarnix
