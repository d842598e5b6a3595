#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnix {

// A path list as typed (blank-separated, relative to the current node unless
// it starts with '/'; an empty text means the current node): its text holds
// a number of a path as its value ("007" as "7", "0x10" as "16") and one
// blank between paths; `written` counts the characters the client wrote.
struct AsciiPaths {
    const std::string& text;
    std::size_t written;
};

// What the text protocol's grammar asks for, one call per command line.
class AsciiCommandHandler {
public:
    virtual ~AsciiCommandHandler() = default;

    virtual void get(const AsciiPaths& paths) = 0;
    // The full 64-bit result of the typed expression.
    virtual void setInteger(const AsciiPaths& paths, int64_t value) = 0;
    virtual void setDouble(const AsciiPaths& paths, double value) = 0;
    virtual void setText(const AsciiPaths& paths, const std::string& text) = 0;
    virtual void select(const AsciiPaths& paths) = 0;
    virtual void printPath() = 0;
    // ls (direct children) or tr (whole subtree, indented).
    virtual void list(const AsciiPaths& paths, bool wholeTree) = 0;
    virtual void subscribe(const AsciiPaths& paths, bool subscribe) = 0;
    virtual void proto(const std::string& word) = 0;
    virtual void update() = 0;
    virtual void help() = 0;
    virtual void exit() = 0;
    // A line that is not a command.
    virtual void syntaxError() = 0;

    // True once the handler takes no more commands (after exit or a protocol
    // switch): the rest of the input is dropped.
    virtual bool inputClosed() const { return false; }
};

}  // namespace tarnix
