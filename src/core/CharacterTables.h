#pragma once

namespace tarnix {

// The standard library narrows and widens characters through tables of the
// locale's ctype<char> facet that it fills lazily, one character at a time,
// the first time each is asked for; two threads formatting text at once
// (boost::format parses through them, every stream widens its fill character)
// then write the same bytes without synchronisation. Filling the tables of the
// global locale whole before any thread starts leaves only reads afterwards.
// Returns true; never throws.
bool fillCharacterTables() noexcept;

}  // namespace tarnix
