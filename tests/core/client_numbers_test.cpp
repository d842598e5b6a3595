#include "core/ClientNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnix {
namespace {

struct NumberCase {
    LeafValue leaf;
    ClientNumber number;
    bool taken;
};

TEST(ClientNumbers, EachLeafJudgesTheNumberItWouldStore) {
    const double inf = std::numeric_limits<double>::infinity();
    const NumberCase cases[] = {
        // An integer is judged whole by every leaf.
        {LeafValue::Integer, ClientNumber::ofInteger(4294967295), true},
        {LeafValue::Integer, ClientNumber::ofInteger(-2147483648), true},
        {LeafValue::Integer, ClientNumber::ofInteger(4294967296), false},
        {LeafValue::Double, ClientNumber::ofInteger(-2147483649), false},
        {LeafValue::Unknown, ClientNumber::ofInteger(std::numeric_limits<int64_t>::max()), false},
        // An integer leaf judges the integer a double is cut to.
        {LeafValue::Integer, ClientNumber::ofDouble(4294967295.9), true},
        {LeafValue::Integer, ClientNumber::ofDouble(-2.9), true},
        {LeafValue::Integer, ClientNumber::ofDouble(4294967297.0), false},
        {LeafValue::Integer, ClientNumber::ofDouble(-1099511627776.0), false},
        {LeafValue::Integer, ClientNumber::ofDouble(1e30), false},
        {LeafValue::Integer, ClientNumber::ofDouble(inf), false},
        // Any other leaf takes any double but NaN.
        {LeafValue::Double, ClientNumber::ofDouble(1e30), true},
        {LeafValue::Double, ClientNumber::ofDouble(-inf), true},
        {LeafValue::Unknown, ClientNumber::ofDouble(4294967297.0), true},
        {LeafValue::Double, ClientNumber::ofDouble(std::nan("")), false},
        {LeafValue::Unknown, ClientNumber::ofDouble(std::nan("")), false},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.leaf)) + " " + std::to_string(c.number.value));
        EXPECT_EQ(numberRefusal(c.leaf, c.number) == nullptr, c.taken);
    }
}

TEST(ClientNumbers, ADoubleIsCutTowardZeroAndSaturates) {
    EXPECT_EQ(ClientNumber::ofDouble(2.9).integer, 2);
    EXPECT_EQ(ClientNumber::ofDouble(-2.9).integer, -2);
    EXPECT_EQ(ClientNumber::ofDouble(1e300).integer, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ClientNumber::ofDouble(-1e300).integer, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ClientNumber::ofDouble(std::nan("")).integer, 0);
    EXPECT_EQ(ClientNumber::ofInteger(-5).value, -5.0);
}

TEST(ClientNumbers, TheDeclaredWriteTypeNamesTheLeafsValue) {
    EXPECT_EQ(leafValueOf("integer"), LeafValue::Integer);
    EXPECT_EQ(leafValueOf("double"), LeafValue::Double);
    EXPECT_EQ(leafValueOf("bytearray"), LeafValue::Bytes);
    EXPECT_EQ(leafValueOf("demodsample"), LeafValue::Unknown);
}

}  // namespace
}  // namespace tarnix
