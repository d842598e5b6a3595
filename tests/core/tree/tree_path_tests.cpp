/*
 * Tests for path resolution over a registry holding three trees, covering how path lists as
 * clients write them become node sets, how node paths and names come back, and the matching and
 * index rules under them. The helpers `resolve` and `paths` turn a `NodeSet` into sorted strings,
 * each prefixed with "/", so most tests compare results without regard to order. The order test
 * reads the set unsorted instead. Wildcard matching and index parsing are also tested on their
 * own, including the cost of a pattern with many stars.
 */
#include "TreeTestSupport.h"

#include "core/tree/PathResolution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace tarnix {
namespace {

using test::ScopedTree;

// Builds each node's path from the registry root. The root itself gives "" and so comes out as
// "/". The list is sorted so that comparisons do not depend on the set's order.
std::vector<std::string> paths(const TreeRegistry& registry, const NodeSet& set) {
    std::vector<std::string> out;
    for (const auto& node : set) out.push_back("/" + NodePathFrom(node, registry.root()));
    std::sort(out.begin(), out.end());
    return out;
}

// Ignores the flag `DispatcherResolvePathList` returns; the base-path test below checks it.
std::vector<std::string> resolve(TreeRegistry& registry, const std::string& base, const std::string& path) {
    NodeSet result;
    DispatcherResolvePathList(registry, result, base, path);
    return paths(registry, result);
}

// QV, DEV99 (two demodulators) and DEV1234 (four).
class PathResolution : public ::testing::Test {
protected:
    TreeRegistry registry;
    // The server tree is renamed QV and gets one leaf, CLOCKBASE. DEV99 is built with two
    // demodulators, and DEV1234 takes the default build.
    ScopedTree server_{registry, TreeId::server(), [](const DispatcherTreeLock& lock) {
                           lock.getNode()->setName("QV");
                           test::addLeaf(lock.getTree(), lock.getNode(), "CLOCKBASE");
                       }};
    ScopedTree small_{registry, TreeId::device(99),
                      [](const DispatcherTreeLock& lock) { test::buildDemoDevice(lock, 2); }};
    ScopedTree device_{registry, TreeId::device(1234)};
};

struct ResolveCase {
    const char* base;
    const char* path;
    std::vector<std::string> expected;
};

// The expected result for paths that select nothing.
const std::vector<std::string> kNone;
const std::vector<std::string> kTimeConstant0{"/DEV1234/DEMODS/0/TIMECONSTANT"};
const std::vector<std::string> kDemods{"/DEV1234/DEMODS"};
const std::vector<std::string> kInstance0{"/DEV1234/DEMODS/0"};
const std::vector<std::string> kRates{"/DEV1234/DEMODS/0/RATE", "/DEV1234/DEMODS/1/RATE", "/DEV1234/DEMODS/2/RATE",
                                      "/DEV1234/DEMODS/3/RATE"};

TEST_F(PathResolution, ResolvesPathsAsClientsWriteThem) {
    // Whitespace alone, in either the base or the path, selects the root, while ".." above the
    // root selects nothing. Names match without regard to case, and doubled or trailing slashes
    // are ignored. A bare number names the device with that serial. Paths in a list are split by
    // whitespace, and a node named twice appears once. An index segment must be plain digits: "00"
    // is 0, but "-0", "+0" and "\t0" select nothing.
    const ResolveCase cases[] = {
        {"", "", {"/"}},
        {"", "   ", {"/"}},
        {" \t", "", {"/"}},
        {"", "/", {"/"}},
        {"", "/..", kNone},
        {"", "..", kNone},
        {"", ".", {"/"}},
        {"", "dev1234/DEMODS/0/TimeConstant", kTimeConstant0},
        {"", "/DEV1234/demods/0/timeconstant", kTimeConstant0},
        {"", "/dev1234//demods", kDemods},
        {"", "/dev1234/demods/", kDemods},
        {"", "/1234/demods", kDemods},
        {"", "/dev1234/demods/*/rate", kRates},
        {"", "/dev*", {"/DEV1234", "/DEV99"}},
        {"", "/*", {"/DEV1234", "/DEV99", "/QV"}},
        {"", "/dev1234/demods/0/rate  /dev1234/demods/*/rate ", kRates},
        {"", "/dev1234/demods/00", kInstance0},
        {"", "/dev1234/demods/-0", kNone},
        {"", "/dev1234/demods/-", kNone},
        {"", "/dev1234/demods/0-", kNone},
        {"", "/dev1234/demods/+0", kNone},
        {"", "/dev1234/demods/\t0", kNone},
        {"", "/-/clockbase", kNone},
        {"", "/dev1234/demods/4", kNone},
        {"", "/dev1234/demods/0/time*", kTimeConstant0},
        {"", "/dev1234/demods/0/timeconstant*", kNone},
        {"", "/dev1234/demods/0/t*e*t", kTimeConstant0},
        {"", "/dev1234\t/demods", kNone},
        {"", "/nothing/demods", kNone},
        {"", "/dev1234/demods/0/rate/..", kInstance0},
        {"", "/dev*/demods/1/sample", {"/DEV1234/DEMODS/1/SAMPLE", "/DEV99/DEMODS/1/SAMPLE"}},
        {"/dev1234/demods", "0/timeconstant", kTimeConstant0},
        {"/dev1234/demods", "../sigins/0/range", {"/DEV1234/SIGINS/0/RANGE"}},
        {"/dev1234/demods", "/qv/clockbase", {"/QV/CLOCKBASE"}},
        {"/dev1234/demods", "", kDemods},
        {"/dev1234/demods", ".", kDemods},
        {"/dev*", "demods/1", {"/DEV1234/DEMODS/1", "/DEV99/DEMODS/1"}},
        {"/nothing", "demods", kNone},
    };
    for (const ResolveCase& c : cases)
        EXPECT_EQ(c.expected, resolve(registry, c.base, c.path)) << "base '" << c.base << "' path '" << c.path << "'";
}

TEST_F(PathResolution, ABasePathThatSelectsNothingAnyMoreLeavesRelativePathsNamingNothing) {
    // In each of these cases the emptiness comes only from the base selecting nothing. Absolute
    // paths still resolve, and the call returns false every time.
    const ResolveCase cases[] = {
        {"/nothing", "/qv/clockbase", {"/QV/CLOCKBASE"}},
        {"/nothing", "/", {"/"}},
        {"/nothing", "", kNone},
        {"/nothing/demods", "dev99/demods/0 /dev1234/demods/0", {"/DEV1234/DEMODS/0"}},
        {"/nothing", "..", kNone},
        {"/nothing", "*", kNone},
    };
    for (const ResolveCase& c : cases) {
        NodeSet result;
        EXPECT_FALSE(DispatcherResolvePathList(registry, result, c.base, c.path));
        EXPECT_EQ(c.expected, paths(registry, result)) << "base '" << c.base << "' path '" << c.path << "'";
    }
    // Here the path itself names nothing, so the call returns true, both with and without a base.
    // The same set is reused and stays empty.
    NodeSet result;
    EXPECT_TRUE(DispatcherResolvePathList(registry, result, "", "/nothing"));
    EXPECT_TRUE(DispatcherResolvePathList(registry, result, "/dev1234/demods", "/nothing"));
    EXPECT_TRUE(result.empty());
}

TEST_F(PathResolution, NumericSegmentFindsDevicesWithSerialsAbove2To31) {
    // 3000000000 is above the int32 maximum. It still has to resolve, whether written bare or with
    // "dev".
    ScopedTree high(registry, TreeId::device(3000000000u), nullptr);
    EXPECT_EQ(std::vector<std::string>{"/DEV3000000000"}, resolve(registry, "", "/3000000000"));
    EXPECT_EQ(std::vector<std::string>{"/DEV3000000000"}, resolve(registry, "", "/dev3000000000"));
}

TEST_F(PathResolution, PathsOfNodes) {
    NodeSet set;
    DispatcherResolvePathList(registry, set, "", "/dev1234/demods/0/timeconstant");
    ASSERT_EQ(1u, set.size());
    const TreeNode::Ptr leaf = *set.begin();
    EXPECT_EQ("/DEV1234/DEMODS/0/TIMECONSTANT", DispatcherGetNodePath(registry, leaf));
    EXPECT_EQ("/", DispatcherGetNodePath(registry, registry.root()));
    // A path taken from the node itself is empty. From the leaf's grandparent, DEMODS, the path is
    // "0/TIMECONSTANT".
    EXPECT_EQ("", NodePathFrom(leaf, leaf));
    EXPECT_EQ("0/TIMECONSTANT", NodePathFrom(leaf, leaf->getParent()->getParent()));
    EXPECT_EQ("TIMECONSTANT", DispatcherGetNodeName(registry, leaf));
}

// A request's answers follow the order of its nodes: a wildcard's matches in
// the order of the tree (the devices as the root lists them), the pieces of a
// path list one after the other, a node named twice where it was named first.
TEST_F(PathResolution, NodesComeInTheOrderThePathsNameThem) {
    // Unlike `paths`, keeps the set's own order, which is what this test checks.
    const auto inOrder = [&](const std::string& path) {
        NodeSet set;
        DispatcherResolvePathList(registry, set, "", path);
        std::vector<std::string> out;
        for (const auto& node : set) out.push_back("/" + NodePathFrom(node, registry.root()));
        return out;
    };
    // The expected device order is taken from the root's list of children, not sorted. QV is
    // skipped because the pattern "/dev*" does not match it.
    std::vector<std::string> devices;
    for (const auto& child : registry.root()->children())
        if (child->displayName() != "QV") devices.push_back("/" + child->displayName());
    ASSERT_EQ(devices.size(), 2u);
    std::vector<std::string> rates;
    for (const std::string& device : devices)
        for (int i = 0; i < (device == "/DEV99" ? 2 : 4); ++i)
            rates.push_back(device + "/DEMODS/" + std::to_string(i) + "/RATE");
    EXPECT_EQ(inOrder("/dev*/demods/*/rate"), rates);
    // DEMODS/1/RATE keeps the first place, where it was first named. The wildcard later adds only
    // 0, 2 and 3.
    EXPECT_EQ(inOrder("/dev1234/demods/1/rate /dev99/demods/0/rate /dev1234/demods/*/rate"),
              (std::vector<std::string>{"/DEV1234/DEMODS/1/RATE", "/DEV99/DEMODS/0/RATE", "/DEV1234/DEMODS/0/RATE",
                                        "/DEV1234/DEMODS/2/RATE", "/DEV1234/DEMODS/3/RATE"}));
    // The ".." turns RATE into DEMODS/3, which stays before DEMODS/0 because it was named first.
    EXPECT_EQ(inOrder("/dev1234/demods/3/rate/.. /dev1234/demods/0"),
              (std::vector<std::string>{"/DEV1234/DEMODS/3", "/DEV1234/DEMODS/0"}));
}

TEST_F(PathResolution, CountsNodesWithEndpoints) {
    NodeSet set;
    // The set has five nodes: three matches of "*" under demods/0, DEMODS itself, and one RATE.
    // Only four of them count as endpoints.
    DispatcherResolvePathList(registry, set, "", "/dev1234/demods/0/* /dev1234/demods /dev99/demods/1/rate");
    EXPECT_EQ(5u, set.size());
    EXPECT_EQ(4u, NodeSetCountEndpoints(set));
}

struct WildcardCase {
    const char* name;
    const char* pattern;
    bool match;
};

TEST(WildcardMatch, FollowsThePathRules) {
    // A star stands for one or more characters, so "TIME" fails "TIME*" and "" fails "*". Stars in
    // a row act as one: "A" matches "**", but not "A**". Only ASCII letters fold case, so the
    // UTF-8 bytes of ä and Ä differ, and so do "[" and "{".
    const WildcardCase cases[] = {
        {"TIMECONSTANT", "TIME*", true}, {"TIME", "TIME*", false},  {"AB", "A*B", true},
        {"ANYTHING", "*", true},         {"", "*", false},          {"", "", true},
        {"RATE", "rate", true},          {"RATE", "RAT", false},    {"RAT", "RATE", false},
        {"AXB", "A*B*", false},          {"AXBY", "A*B*", true},    {"ABAB", "*AB", true},
        {"A", "**", true},               {"AB", "A**", true},       {"A", "A**", false},
        {"TIMECONSTANT", "t*e*t", true}, {"\xC3\xA4", "\xC3\x84", false}, {"[", "{", false},
        {"DEV1234", "DEV*4", true},      {"DEV1234", "*12*", true}, {"DEV1234", "DEV*5", false},
    };
    for (const WildcardCase& c : cases)
        EXPECT_EQ(c.match, wildcardMatch(c.name, c.pattern)) << c.name << " ~ " << c.pattern;
}

// The CPU time the calling thread has used: what a thread put off its CPU
// does not add to.
std::chrono::nanoseconds threadCpuTime() {
    // Counts CPU time of this thread only, so time spent descheduled on a loaded machine does not
    // push the measurement over the limit.
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(WildcardMatch, HostilePatternsStayCheap) {
    const std::string name(255, 'A');
    // Sixteen "A*" pairs followed by a B. The name holds no B, so the match must fail.
    const std::string pattern = "*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*A*B";
    // A matcher that tries every way of placing the stars would not end at
    // all; one that does not takes microseconds, a sanitizer's ten times that.
    const std::chrono::nanoseconds start = threadCpuTime();
    EXPECT_FALSE(wildcardMatch(name, pattern));
    // The limit is on the thread's CPU time, not wall time, so the check does not depend on the
    // scheduler.
    EXPECT_LT(threadCpuTime() - start, std::chrono::milliseconds(100));
}

struct IndexCase {
    const char* segment;
    bool ok;
    int32_t value;
};

TEST(ParseIndex, ReadsDecimalSegmentsAsIndexWords) {
    // Only digits are accepted, with leading zeros allowed and not counted against the range.
    // Values up to 2^32-1 are accepted and stored wrapped into int32. For example, 2147483648
    // becomes INT32_MIN, 3000000000 becomes 3000000000 - 4294967296 = -1294967296, and 4294967295
    // (even as 0004294967295) becomes -1. From 4294967296 upward, and any sign, the segment is
    // refused.
    const IndexCase cases[] = {
        {"0", true, 0},
        {"00", true, 0},
        {"007", true, 7},
        {"1234", true, 1234},
        {"-0", false, 0},
        {"-5", false, 0},
        {"5-", false, 0},
        {"-", false, 0},
        {"+1", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"\t1", false, 0},
        {"", false, 0},
        {"--1", false, 0},
        {"- 1", false, 0},
        {"1a", false, 0},
        {"*", false, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", true, std::numeric_limits<int32_t>::min()},
        {"-2147483648", false, 0},
        {"3000000000", true, int32_t(3000000000u - 4294967296ll)},
        {"4294967295", true, -1},
        {"0004294967295", true, -1},
        {"4294967296", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const IndexCase& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(c.ok, parseIndex(c.segment, value)) << c.segment;
        // The value is compared only when parsing succeeds; after a refusal, its content is not
        // checked.
        if (c.ok) {
            EXPECT_EQ(c.value, value) << c.segment;
        }
    }
}

}  // namespace
}  // namespace tarnix
