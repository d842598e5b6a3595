#pragma once
#include "core/QVStatus.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

// What a leaf takes from a client before its own conversion.
//
// A setting lives in a 32-bit word, signed or unsigned: an integer beyond
// both readings of such a word would be cut to another value, and NaN has no
// value to store, so both are refused whole and nothing is stored. A leaf
// that stores an integer judges the integer it would store, whatever type the
// request carried: a double is cut toward zero first (saturating), so that
// 4294967297.0, -2^40 or an infinity is refused like the integer 4294967297.
// A leaf that stores a double takes every other finite double; what it does
// with an infinity its node declares beside what it stores (DoubleRange): a
// range clamps it to the range's end, a wrap (a phase) or a setting without a
// range refuses it. So every leaf is judged here, before any handler sees the
// number, and no handler keeps a rule of its own for NaN or the infinities.
namespace tarnix {

// Status of a request whose value the leaf refuses.
constexpr uint32_t kRefusedValueStatus = QV_VALUE_REFUSED;

// The value a leaf stores, as its node declares it (the help property
// "write"): the kind that decides how a client's number is judged.
enum class LeafValue : uint8_t {
    Unknown,  // declared by none: only what no setting takes is refused
    Integer,
    Double,
    Bytes,
};

// The declared kind of a "write" help property's text ("integer", "double",
// "bytearray"); Unknown for anything else.
LeafValue leafValueOf(const std::string& declared);

// What a leaf that stores a double takes beyond its finite numbers, as its
// node definition declares it (`doubles`).
enum class DoubleRange : uint8_t {
    Finite,   // any finite number, without a range: an infinity is refused
    Clamped,  // a range that clamps: an infinity becomes the range's end
    Wrapped,  // a wrap such as a phase: an infinity has no place on it, refused
};

// What a leaf takes from a client: the value it stores and, for a double,
// what it does with an infinity.
struct LeafTakes {
    LeafValue value = LeafValue::Unknown;
    DoubleRange doubles = DoubleRange::Finite;

    bool operator==(const LeafTakes& other) const { return value == other.value && doubles == other.doubles; }
};

constexpr bool fitsSettingWord(int64_t value) {
    return value >= int64_t(std::numeric_limits<int32_t>::min()) &&
           value <= int64_t(std::numeric_limits<uint32_t>::max());
}

inline bool isSettingNumber(double value) { return !std::isnan(value); }

// A double cut toward zero; beyond the 64-bit range (infinities too) it
// saturates, NaN gives 0.
inline int64_t truncatedInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// A client's number in the two forms a leaf's handler is given: the double,
// and the integer (the integer itself, or the double cut toward zero).
struct ClientNumber {
    static ClientNumber ofInteger(int64_t integer) { return ClientNumber{double(integer), integer, false}; }
    static ClientNumber ofDouble(double value) { return ClientNumber{value, truncatedInteger(value), true}; }

    double value = 0.0;
    int64_t integer = 0;
    bool fromDouble = false;
};

// Why the leaf refuses the number ("NaN", "an integer beyond a 32-bit word",
// "an infinity without a range"); null when it takes it.
const char* numberRefusal(const LeafTakes& leaf, const ClientNumber& number);

// Logs a value a leaf refused, the same way wherever it was refused:
// "Value refused for <leaf>: <why>." at warning, rate limited.
void logRefusedValue(const std::string& leaf, const char* why);

}  // namespace tarnix
