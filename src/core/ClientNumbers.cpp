#include "core/ClientNumbers.h"

#include "core/LogRateLimit.h"

namespace tarnix {

LeafValue leafValueOf(const std::string& declared) {
    if (declared == "integer") return LeafValue::Integer;
    if (declared == "double") return LeafValue::Double;
    if (declared == "bytearray") return LeafValue::Bytes;
    return LeafValue::Unknown;
}

const char* numberRefusal(const LeafTakes& leaf, const ClientNumber& number) {
    if (number.fromDouble && !isSettingNumber(number.value)) return "NaN";
    // An integer is judged whole by every leaf; a double by a leaf that
    // stores the integer it is cut to.
    if ((!number.fromDouble || leaf.value == LeafValue::Integer) && !fitsSettingWord(number.integer))
        return number.fromDouble ? "a number whose integer is beyond a 32-bit word"
                                 : "an integer beyond a 32-bit word";
    // A double leaf takes an infinity only where a range clamps it.
    if (leaf.value == LeafValue::Double && std::isinf(number.value)) {
        switch (leaf.doubles) {
            case DoubleRange::Clamped:
                return nullptr;
            case DoubleRange::Wrapped:
                return "an infinity, which has no place on a wrap";
            case DoubleRange::Finite:
                return "an infinity without a range";
        }
    }
    return nullptr;
}

void logRefusedValue(const std::string& leaf, const char* why) {
    QVLOG_LIMITED(logging::warning) << "Value refused for " << leaf << ": " << why << ".";
}

}  // namespace tarnix
