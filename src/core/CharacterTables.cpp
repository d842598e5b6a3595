#include "core/CharacterTables.h"

#include <locale>

namespace tarnix {

bool fillCharacterTables() noexcept {
    try {
        const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
        char all[256];
        for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
        // Each character as the parsers ask for it, so that its entry is in.
        for (const char c : all) facet.narrow(c, 0);
        char widened[256];
        facet.widen(all, all + 256, widened);
    } catch (...) {
        // Without a locale nothing is cached either.
    }
    return true;
}

}  // namespace tarnix
