#pragma once
// Writes and reads of a leaf over the text protocol, for the groups'
// end-to-end tests.
#include "server/DeviceE2ESupport.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarnix {
namespace test {

// A write and a read of the same leaf behind it: the read's line. Waited for
// by its own text: the write's answer (an error line where the value is
// refused) may come apart from it, later than a quiet moment after it.
inline std::string writeThenReadLine(TestClient& client, const std::string& path, const std::string& value) {
    std::string line = path + ": ";
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    const std::string got = ask(client, path + " " + value + "\n" + path + " ?\n", line);
    return got.substr(std::min(got.find(line), got.size()));
}

}  // namespace test
}  // namespace tarnix
