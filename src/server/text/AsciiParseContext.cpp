/*
 * Holds one command line's parse state. begin() sets the bytes, read() hands them to the scanner
 * in pieces, and the grammar builds AsciiValue results whose texts live in texts_, referred to by
 * index. run() turns the finished value into one handler call, unless the handler takes no more
 * input.
 */
#include "server/text/AsciiParseContext.h"

#include <algorithm>
#include <cstring>

namespace tarnix {
namespace impl {

void AsciiParseContext::begin(const char* data, std::size_t length) {
    data_ = data;
    length_ = length;
    position_ = 0;
    texts_.clear();
    scannerFailed_ = false;
}

std::size_t AsciiParseContext::read(char* buffer, std::size_t maxSize) {
    // Copies at most kReadPiece bytes a call, and returns 0 once the line is used up.
    std::size_t n = std::min({maxSize, kReadPiece, length_ - position_});
    if (n > 0) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

AsciiValue AsciiParseContext::makeText(const char* text, std::size_t length) {
    AsciiValue v = asciiInteger(0);
    v.kind = AsciiValueKind::Text;
    // Text beyond kAsciiMaxText is cut off when stored, but tooLong and written keep the length
    // the client typed.
    v.tooLong = length > kAsciiMaxText;
    v.written = static_cast<uint32_t>(length);
    texts_.emplace_back(text, std::min(length, kAsciiMaxText));
    // The value refers to its text by index into texts_, which holds only until the next begin()
    // clears it.
    v.text = static_cast<int32_t>(texts_.size() - 1);
    return v;
}

AsciiValue AsciiParseContext::integerText(const AsciiValue& number) {
    // A number used as text is stored in decimal, so "0x10" becomes "16", while written keeps the
    // count of characters actually typed.
    std::string digits = std::to_string(number.integer);
    AsciiValue v = makeText(digits.data(), digits.size());
    v.written = number.written;
    return v;
}

bool AsciiParseContext::join(AsciiValue& result, const AsciiValue& a, char separator, const AsciiValue& b,
                             uint32_t separatorWritten) {
    const std::string& left = text(a);
    const std::string& right = text(b);
    // Fails, leaving result unchanged, when the joined text would exceed kAsciiMaxText; written
    // sums both parts and the separator's typed length.
    if (left.size() + 1 + right.size() > kAsciiMaxText) return false;
    std::string joined;
    joined.reserve(left.size() + 1 + right.size());
    joined.append(left).append(1, separator).append(right);
    const uint32_t written = a.written + separatorWritten + b.written;
    result = makeText(joined.data(), joined.size());
    result.written = written;
    return true;
}

const std::string& AsciiParseContext::text(const AsciiValue& v) const {
    static const std::string none;
    // A negative or out-of-range index yields the empty text.
    if (v.text < 0 || static_cast<std::size_t>(v.text) >= texts_.size()) return none;
    return texts_[static_cast<std::size_t>(v.text)];
}

AsciiValue AsciiParseContext::command(AsciiCommand command) { return this->command(command, emptyText()); }

AsciiValue AsciiParseContext::command(AsciiCommand command, const AsciiValue& paths) {
    return this->command(command, paths, asciiInteger(0));
}

AsciiValue AsciiParseContext::command(AsciiCommand command, const AsciiValue& paths, const AsciiValue& value) {
    AsciiValue result = value;
    result.command = command;
    // The command keeps the value's kind, number and text, and takes the path index and its typed
    // length from paths.
    result.paths = paths.text;
    result.written = paths.written;
    return result;
}

void AsciiParseContext::run(const AsciiValue& command) {
    if (!open()) return;
    AsciiValue pathsValue = command;
    // The path index is moved into text so that text() resolves the paths rather than a Set's
    // value.
    pathsValue.text = command.paths;
    const AsciiPaths paths{text(pathsValue), command.written};
    switch (command.command) {
    case AsciiCommand::None: break;
    case AsciiCommand::Get: handler_.get(paths); break;
    case AsciiCommand::Set:
        switch (command.kind) {
        case AsciiValueKind::Integer: handler_.setInteger(paths, command.integer); break;
        case AsciiValueKind::Double: handler_.setDouble(paths, command.real); break;
        case AsciiValueKind::Text: handler_.setText(paths, text(command)); break;
        }
        break;
    case AsciiCommand::Select: handler_.select(paths); break;
    case AsciiCommand::PrintPath: handler_.printPath(); break;
    case AsciiCommand::List: handler_.list(paths, false); break;
    case AsciiCommand::Tree: handler_.list(paths, true); break;
    case AsciiCommand::Subscribe: handler_.subscribe(paths, true); break;
    case AsciiCommand::Unsubscribe: handler_.subscribe(paths, false); break;
    case AsciiCommand::Proto: handler_.proto(paths.text); break;
    case AsciiCommand::Update: handler_.update(); break;
    case AsciiCommand::Help: handler_.help(); break;
    case AsciiCommand::Exit: handler_.exit(); break;
    }
}

void AsciiParseContext::syntaxError() {
    if (open()) handler_.syntaxError();
}

}  // namespace impl
}  // namespace tarnix
