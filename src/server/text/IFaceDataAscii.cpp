/*
 * Runs a session's text protocol. Received chunks go to a line assembler, each whole line goes to
 * a parser created on first use, and each parsed command goes to a handler method. That method
 * builds a request bound to the working path and passes it to executeRequest. The outcome comes
 * back through the RequestReplies callbacks, which write text or ERROR lines. Exit and a protocol
 * switch set inputClosed_, after which input is ignored; a switch also hands bytes past its line
 * on.
 */
#include "server/text/IFaceDataAscii.h"

#include "core/LogRateLimit.h"
#include "core/Logging.h"
#include "server/request/RequestExecutor.h"
#include "server/server/ServerStrings.h"
#include "server/text/AsciiEncoders.h"
#include "server/text/AsciiHelpText.h"

#include <cctype>

namespace tarnix {
namespace {

// Whole-word match ignoring case: "BIN" matches "bin", while "bi" and "bins" do not, since both
// texts must end at the same index.
bool equalsIgnoringCase(const std::string& text, const char* word) {
    std::size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return i == text.size() && word[i] == '\0';
}

}  // namespace

IFaceDataAscii::IFaceDataAscii(SessionActionsInterface& session) : IFaceDataBase(session) {}

IFaceDataAscii::~IFaceDataAscii() = default;

AsciiParser& IFaceDataAscii::parser() {
    if (!parser_) parser_.reset(new AsciiParser(*this));
    return *parser_;
}

QV_STATUS IFaceDataAscii::greet() {
    parser();
    writeText(getServerString(SERVER_STRING_BANNER) + ", " + getServerString(SERVER_STRING_COPYRIGHT) + "\r\n");
    return QV_NO_ERROR;
}

int32_t IFaceDataAscii::input(const uint8_t* data, uint32_t length) {
    // After exit or a switch, every later chunk is ignored.
    if (inputClosed_) return 0;
    if (length == 0) {
        lines_.finish(*this);
        return 0;
    }
    const std::size_t taken = lines_.feed(reinterpret_cast<const char*>(data), length, *this);
    // The bytes behind the switching line belong to the next protocol; so
    // does a line feed still to come, unless it ends that line.
    if (switching_ && (taken < length || lines_.lineFeedDue()))
        carryInput(data + taken, uint32_t(length - taken), lines_.lineFeedDue());
    return 0;
}

bool IFaceDataAscii::line(const char* text, std::size_t length) {
    parser().parse(text, length);
    // Reports whether input is still open after the line ran, so an exit or switch inside a chunk
    // is visible to the assembler.
    return !inputClosed_;
}

// A line too long for the assembler is answered like an unparsable one.
void IFaceDataAscii::overlong() { syntaxError(); }

void IFaceDataAscii::writeText(const std::string& text) {
    if (!text.empty()) write(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), WRITE_CLASS_TEXT);
}

void IFaceDataAscii::writeError(const char* text) { writeText(std::string("ERROR: ") + text + "\n"); }

Request IFaceDataAscii::request(RequestKind kind) {
    Request request;
    request.kind = kind;
    // The request points at this session's working path instead of holding a copy, so relative
    // paths resolve against its current value.
    request.workingPath = &workingPath_;
    return request;
}

Request IFaceDataAscii::request(RequestKind kind, const AsciiPaths& paths) {
    Request request = this->request(kind);
    request.paths = paths.text;
    request.writtenLength = paths.written;
    return request;
}

// This object is passed as the session and as the receiver of the reply callbacks below.
void IFaceDataAscii::execute(const Request& request) { executeRequest(*this, request, *this); }

void IFaceDataAscii::get(const AsciiPaths& paths) { execute(request(RequestKind::Get, paths)); }

void IFaceDataAscii::setInteger(const AsciiPaths& paths, int64_t value) {
    Request set = request(RequestKind::SetInteger, paths);
    set.integer = value;
    execute(set);
}

void IFaceDataAscii::setDouble(const AsciiPaths& paths, double value) {
    Request set = request(RequestKind::SetDouble, paths);
    set.number = value;
    execute(set);
}

void IFaceDataAscii::setText(const AsciiPaths& paths, const std::string& text) {
    Request set = request(RequestKind::SetBytes, paths);
    // The request points into the buffer of text; nothing is copied here.
    set.bytes = reinterpret_cast<const uint8_t*>(text.data());
    set.byteCount = uint32_t(text.size());
    execute(set);
}

void IFaceDataAscii::select(const AsciiPaths& paths) { execute(request(RequestKind::Select, paths)); }

void IFaceDataAscii::printPath() { execute(request(RequestKind::PrintPath)); }

void IFaceDataAscii::list(const AsciiPaths& paths, bool wholeTree) {
    Request list = request(RequestKind::List, paths);
    // Cleared before and after, so listed() writes only what this request's lister produced.
    listing_ = AsciiListing();
    list.lister = [this, wholeTree](const NodeSet& nodes) {
        listing_ = AsciiListNodes(nodes, wholeTree ? 0 : 1, wholeTree);
    };
    execute(list);
    listing_ = AsciiListing();
}

void IFaceDataAscii::subscribe(const AsciiPaths& paths, bool subscribe) {
    execute(request(subscribe ? RequestKind::Subscribe : RequestKind::Unsubscribe, paths));
}

void IFaceDataAscii::workingNodeGone(const std::string& path) {
    writeText("The working node " + path + " went away; relative paths name no node until it is back\n");
}

void IFaceDataAscii::refused(const Request&, QV_STATUS status) {
    writeError(status == QV_COMMAND_INTERNAL ? "Internal" : "Invalid Path");
}

void IFaceDataAscii::counted(const Request& request, uint32_t nodes) {
    // A non-zero count writes nothing; only a count of zero becomes an error line, whose text
    // depends on the request kind.
    if (nodes != 0) return;
    if (request.kind == RequestKind::Get)
        writeError("No Node to read from");
    else if (request.kind == RequestKind::SetInteger)
        writeError("No Node to write to");
    else
        writeError("Invalid Path");
}

void IFaceDataAscii::done(const Request& request, QV_STATUS status) {
    // Success writes nothing. A failed device update is logged at a limited rate and answered with
    // the failure text. A missing value gives Invalid Path, and any other failure gives the
    // failure text.
    if (status == QV_NO_ERROR) return;
    if (request.kind == RequestKind::Update) {
        QVLOG_LIMITED(logging::debug) << "Text protocol: device update reported status " << status.code() << ".";
        writeText(kAsciiFailureText);
    } else if (status == QV_VALUE_NOT_FOUND) {
        writeError("Invalid Path");
    } else {
        writeText(kAsciiFailureText);
    }
}

void IFaceDataAscii::listed(const Request&, bool) {
    writeText(listing_.text);
    // An empty listing writes nothing, so zero matches give only the error line.
    if (listing_.counted == 0) writeError("Invalid Path");
}

void IFaceDataAscii::workingPathIs(const Request& request, const std::string& path) {
    // A select ending with an empty path is an internal error; printing the initial empty path
    // gives a bare newline.
    if (request.kind == RequestKind::Select && path.empty())
        writeError("Internal");
    else
        writeText(path + "\n");
}

void IFaceDataAscii::proto(const std::string& word) {
    InterfaceType requested;
    if (equalsIgnoringCase(word, "bin"))
        requested = INTERFACE_BINARY;
    else if (equalsIgnoringCase(word, "ascii"))
        requested = INTERFACE_TEXT;
    else {
        writeError("Unknown protocol");
        return;
    }
    // The input closes only when getInterface() still differs from the requested protocol
    // afterwards; otherwise later lines keep running as text.
    requestInterface(requested);
    // Bytes after a switch belong to the other protocol: never run them as
    // text commands, hand them on.
    if (requested != getInterface()) inputClosed_ = switching_ = true;
}

void IFaceDataAscii::update() { execute(request(RequestKind::Update)); }

void IFaceDataAscii::help() {
    writeText("\n" + getServerString(SERVER_STRING_BANNER) + ", " + getServerString(SERVER_STRING_COPYRIGHT) +
              "\n\n");
    std::string_view page = asciiHelpText();
    write(reinterpret_cast<const uint8_t*>(page.data()), uint32_t(page.size()), WRITE_CLASS_TEXT);
}

void IFaceDataAscii::exit() {
    // Set before close, so line() reports the end and input() ignores anything that still arrives.
    inputClosed_ = true;
    close();
}

void IFaceDataAscii::syntaxError() { writeText("Syntax Error\n"); }

QV_STATUS AsciiGreeting(IFaceDataBase& protocol) {
    // A protocol object of another type gives QV_COMMAND_INTERNAL here and -1 from AsciiInput.
    auto* ascii = dynamic_cast<IFaceDataAscii*>(&protocol);
    return ascii ? ascii->greet() : QV_COMMAND_INTERNAL;
}

int32_t AsciiInput(const uint8_t* data, uint32_t length, IFaceDataBase& protocol) {
    auto* ascii = dynamic_cast<IFaceDataAscii*>(&protocol);
    return ascii ? ascii->input(data, length) : -1;
}

}  // namespace tarnix
