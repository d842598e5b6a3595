/*
 * Builds and combines the numeric semantic values of the text grammar. Constructors start from one
 * blank record. Arithmetic keeps integers in 64 bits where it can and saturates instead of
 * wrapping; otherwise it falls back to doubles. Literals are read digit by digit, with overflow
 * checked at each step.
 */
#include "server/text/AsciiValue.h"

#include <limits>

namespace tarnix {
namespace impl {
namespace {

// Every constructor starts here: an integer zero with no text, no path list (both -1), no command
// and nothing written.
AsciiValue blank() { return AsciiValue{AsciiValueKind::Integer, false, AsciiCommand::None, -1, -1, 0, 0.0, 0}; }

constexpr int64_t kMaxInteger = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInteger = std::numeric_limits<int64_t>::min();

// Reinterprets the 64-bit pattern as signed: all 64 bits set becomes -1.
int64_t wrap(uint64_t value) { return static_cast<int64_t>(value); }

bool bothIntegers(const AsciiValue& a, const AsciiValue& b) {
    return a.kind == AsciiValueKind::Integer && b.kind == AsciiValueKind::Integer;
}

}  // namespace

AsciiValue asciiInteger(int64_t value) {
    AsciiValue v = blank();
    v.integer = value;
    return v;
}

AsciiValue asciiDouble(double value) {
    AsciiValue v = blank();
    v.kind = AsciiValueKind::Double;
    v.real = value;
    return v;
}

double asciiToDouble(const AsciiValue& v) {
    return v.kind == AsciiValueKind::Integer ? static_cast<double>(v.integer) : v.real;
}

AsciiValue asciiNegate(const AsciiValue& v) {
    // Negating the smallest integer would overflow, so it saturates to the largest instead.
    if (v.kind == AsciiValueKind::Integer)
        return asciiInteger(v.integer == kMinInteger ? kMaxInteger : -v.integer);
    return asciiDouble(-v.real);
}

AsciiValue asciiScale(const AsciiValue& v, char unit) {
    uint64_t factor = 0;
    double fraction = 0.0;
    switch (unit) {
    case 'G': factor = 1000000000ULL; break;
    case 'M': factor = 1000000ULL; break;
    case 'k': factor = 1000ULL; break;
    case 'm': fraction = 1e-3; break;
    case 'u': fraction = 1e-6; break;
    case 'n': fraction = 1e-9; break;
    default: return v;
    }
    // The small units always give a double, even for an integer: 3 with 'm' gives 0.003.
    if (factor == 0) return asciiDouble(asciiToDouble(v) * fraction);
    if (v.kind == AsciiValueKind::Integer) {
        int64_t scaled = 0;
        // 5 with 'k' gives 5000. 10000000000 with 'G' overflows and saturates to the largest
        // integer; a negative input saturates to the smallest.
        if (__builtin_mul_overflow(v.integer, static_cast<int64_t>(factor), &scaled))
            scaled = v.integer < 0 ? kMinInteger : kMaxInteger;
        return asciiInteger(scaled);
    }
    return asciiDouble(v.real * static_cast<double>(factor));
}

AsciiValue asciiAdd(const AsciiValue& a, const AsciiValue& b) {
    int64_t sum = 0;
    // The exact 64-bit sum is converted to double once. If the sum would overflow, the operands
    // are converted first and added as doubles.
    if (bothIntegers(a, b) && !__builtin_add_overflow(a.integer, b.integer, &sum))
        return asciiDouble(static_cast<double>(sum));
    return asciiDouble(asciiToDouble(a) + asciiToDouble(b));
}

AsciiValue asciiSubtract(const AsciiValue& a, const AsciiValue& b) {
    int64_t difference = 0;
    if (bothIntegers(a, b) && !__builtin_sub_overflow(a.integer, b.integer, &difference))
        return asciiDouble(static_cast<double>(difference));
    return asciiDouble(asciiToDouble(a) - asciiToDouble(b));
}

AsciiValue asciiDivide(const AsciiValue& a, const AsciiValue& b) {
    return asciiDouble(asciiToDouble(a) / asciiToDouble(b));
}

int64_t asciiParseUnsigned(const char* digits, std::size_t length, unsigned base) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = digits[i];
        // A character that is not a hexadecimal digit maps to base, so the loop stops at the first
        // character invalid in the base: "12x" in base 10 gives 12, "1F" in base 16 gives 31.
        unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                : base;
        if (digit >= base) break;
        // An overflow at any step, in any base, returns the largest integer at once.
        if (__builtin_mul_overflow(value, uint64_t(base), &value) || __builtin_add_overflow(value, uint64_t(digit), &value))
            return kMaxInteger;
    }
    // A decimal number is its value; hexadecimal and binary digits are the
    // 64-bit pattern of a signed number.
    if (base == 10 && value > uint64_t(kMaxInteger)) return kMaxInteger;
    return wrap(value);
}

}  // namespace impl
}  // namespace tarnix
