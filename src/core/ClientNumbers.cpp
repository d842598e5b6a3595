#include "core/ClientNumbers.h"

#include "core/LogRateLimit.h"

namespace tarnix {

LeafValue leafValueOf(const std::string& declared) {
    if (declared == "integer") return LeafValue::Integer;
    if (declared == "double") return LeafValue::Double;
    if (declared == "bytearray") return LeafValue::Bytes;
    return LeafValue::Unknown;
}

const char* numberRefusal(LeafValue leaf, const ClientNumber& number) {
    if (number.fromDouble && !isSettingNumber(number.value)) return "NaN";
    // An integer is judged whole by every leaf; a double by a leaf that
    // stores the integer it is cut to.
    if ((!number.fromDouble || leaf == LeafValue::Integer) && !fitsSettingWord(number.integer))
        return number.fromDouble ? "a number whose integer is beyond a 32-bit word"
                                 : "an integer beyond a 32-bit word";
    return nullptr;
}

void logRefusedValue(const std::string& leaf, const char* why) {
    QVLOG_LIMITED(logging::warning) << "Value refused for " << leaf << ": " << why << ".";
}

}  // namespace tarnix
