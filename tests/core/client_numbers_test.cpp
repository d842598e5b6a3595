/*
 * Checks how a number sent by a client is judged against the leaf it would be written to. A
 * ClientNumber carries a double value and an integer cut from it. numberRefusal takes the leaf's
 * declared value kind and double range, and returns null when the number is taken or a short
 * reason when it is refused. leafValueOf turns a declared write type into that value kind.
 */
#include "core/ClientNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnix {
namespace {

// One row: the leaf, the number, and whether numberRefusal should take that number.
struct NumberCase {
    LeafTakes leaf;
    ClientNumber number;
    bool taken;
};

// Only the double leaves declare a range; the integer and unknown leaves leave it at its default.
constexpr LeafTakes kInteger{LeafValue::Integer};
constexpr LeafTakes kUnknown{LeafValue::Unknown};
constexpr LeafTakes kClamped{LeafValue::Double, DoubleRange::Clamped};
constexpr LeafTakes kWrapped{LeafValue::Double, DoubleRange::Wrapped};
constexpr LeafTakes kFinite{LeafValue::Double, DoubleRange::Finite};

TEST(ClientNumbers, EachLeafJudgesTheNumberItWouldStore) {
    const double inf = std::numeric_limits<double>::infinity();
    // An integer from -2147483648 up to 4294967295 is taken, and one past either end is refused,
    // even by the clamped double leaf. A double sent to an integer leaf is cut first. So
    // 4294967295.9 becomes 4294967295 and is taken, while 1e30 saturates to the int64 maximum and
    // is refused.
    const NumberCase cases[] = {
        // An integer is judged whole by every leaf.
        {kInteger, ClientNumber::ofInteger(4294967295), true},
        {kInteger, ClientNumber::ofInteger(-2147483648), true},
        {kInteger, ClientNumber::ofInteger(4294967296), false},
        {kClamped, ClientNumber::ofInteger(-2147483649), false},
        {kUnknown, ClientNumber::ofInteger(std::numeric_limits<int64_t>::max()), false},
        // An integer leaf judges the integer a double is cut to.
        {kInteger, ClientNumber::ofDouble(4294967295.9), true},
        {kInteger, ClientNumber::ofDouble(-2.9), true},
        {kInteger, ClientNumber::ofDouble(4294967297.0), false},
        {kInteger, ClientNumber::ofDouble(-1099511627776.0), false},
        {kInteger, ClientNumber::ofDouble(1e30), false},
        {kInteger, ClientNumber::ofDouble(inf), false},
        // A double leaf takes any finite double; an infinity only where its
        // range clamps it.
        {kClamped, ClientNumber::ofDouble(1e30), true},
        {kClamped, ClientNumber::ofDouble(-inf), true},
        {kClamped, ClientNumber::ofDouble(inf), true},
        {kWrapped, ClientNumber::ofDouble(-1e300), true},
        {kWrapped, ClientNumber::ofDouble(inf), false},
        {kWrapped, ClientNumber::ofDouble(-inf), false},
        {kFinite, ClientNumber::ofDouble(1e300), true},
        {kFinite, ClientNumber::ofDouble(inf), false},
        {kFinite, ClientNumber::ofDouble(-inf), false},
        {kFinite, ClientNumber::ofInteger(-2147483648), true},
        // A leaf that declares nothing refuses only what no setting takes.
        {kUnknown, ClientNumber::ofDouble(4294967297.0), true},
        {kUnknown, ClientNumber::ofDouble(inf), true},
        {kClamped, ClientNumber::ofDouble(std::nan("")), false},
        {kUnknown, ClientNumber::ofDouble(std::nan("")), false},
    };
    for (const NumberCase& c : cases) {
        // The trace names the leaf's value kind and range as numbers, together with the value, so
        // a failing row can be found.
        SCOPED_TRACE(std::to_string(int(c.leaf.value)) + "/" + std::to_string(int(c.leaf.doubles)) + " " +
                     std::to_string(c.number.value));
        // A number counts as taken only when no refusal text comes back.
        EXPECT_EQ(numberRefusal(c.leaf, c.number) == nullptr, c.taken);
    }
}

TEST(ClientNumbers, AnInfinityIsRefusedWithWhatTheLeafDeclares) {
    const ClientNumber infinity = ClientNumber::ofDouble(std::numeric_limits<double>::infinity());
    // The reason names what the leaf declares, so a finite range and a wrapping range refuse the
    // same infinity with different texts.
    EXPECT_STREQ(numberRefusal(kFinite, infinity), "an infinity without a range");
    EXPECT_STREQ(numberRefusal(kWrapped, infinity), "an infinity, which has no place on a wrap");
    EXPECT_STREQ(numberRefusal(kClamped, ClientNumber::ofDouble(std::nan(""))), "NaN");
}

TEST(ClientNumbers, ADoubleIsCutTowardZeroAndSaturates) {
    // The cut goes toward zero, so 2.9 becomes 2 and -2.9 becomes -2. Doubles beyond the int64
    // range saturate to its ends, and NaN gives 0.
    EXPECT_EQ(ClientNumber::ofDouble(2.9).integer, 2);
    EXPECT_EQ(ClientNumber::ofDouble(-2.9).integer, -2);
    EXPECT_EQ(ClientNumber::ofDouble(1e300).integer, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ClientNumber::ofDouble(-1e300).integer, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ClientNumber::ofDouble(std::nan("")).integer, 0);
    // An integer fills the double value as well, so a double leaf can judge it.
    EXPECT_EQ(ClientNumber::ofInteger(-5).value, -5.0);
}

TEST(ClientNumbers, TheDeclaredWriteTypeNamesTheLeafsValue) {
    EXPECT_EQ(leafValueOf("integer"), LeafValue::Integer);
    EXPECT_EQ(leafValueOf("double"), LeafValue::Double);
    EXPECT_EQ(leafValueOf("bytearray"), LeafValue::Bytes);
    // A write type with no mapping falls to Unknown; here that is a sample type.
    EXPECT_EQ(leafValueOf("demodsample"), LeafValue::Unknown);
}

}  // namespace
}  // namespace tarnix
