#pragma once
#include "core/QVStatus.h"
#include "server/request/RequestReplies.h"
#include "server/request/WorkingPath.h"
#include "server/session/IFaceData.h"
#include "server/text/AsciiCommandHandler.h"
#include "server/text/AsciiLineAssembler.h"
#include "server/text/AsciiListing.h"
#include "server/text/AsciiParser.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarnix {

// The text protocol of a session, the protocol every session starts in: it
// greets the client, cuts the input into lines and parses them; each command
// becomes a request with the session's working path, which the request path
// carries out (RequestExecutor.h); what became of it is written as text
// lines. The protocol switch, help and exit it answers itself. Runs on the
// session's thread.
class IFaceDataAscii : public IFaceDataBase,
                       private AsciiCommandHandler,
                       private AsciiLineAssembler::Consumer,
                       private RequestReplies {
public:
    explicit IFaceDataAscii(SessionActionsInterface& session);
    ~IFaceDataAscii() override;

    // Writes the greeting (banner, ", ", copyright, "\r\n"). Returns 0.
    QV_STATUS greet();
    // One received chunk; length 0 means the client shut down its sending
    // side, which runs a pending partial line. Returns 0.
    int32_t input(const uint8_t* data, uint32_t length);

    // The base of relative paths: an absolute path text, empty at first.
    const std::string& currentPath() const { return workingPath_.text(); }

private:
    // AsciiCommandHandler
    void get(const AsciiPaths& paths) override;
    void setInteger(const AsciiPaths& paths, int64_t value) override;
    void setDouble(const AsciiPaths& paths, double value) override;
    void setText(const AsciiPaths& paths, const std::string& text) override;
    void select(const AsciiPaths& paths) override;
    void printPath() override;
    void list(const AsciiPaths& paths, bool wholeTree) override;
    void subscribe(const AsciiPaths& paths, bool subscribe) override;
    void proto(const std::string& word) override;
    void update() override;
    void help() override;
    void exit() override;
    void syntaxError() override;
    bool inputClosed() const override { return inputClosed_; }

    // AsciiLineAssembler::Consumer
    bool line(const char* text, std::size_t length) override;
    void overlong() override;

    // RequestReplies: the request's answers as text lines.
    void workingNodeGone(const std::string& path) override;
    void refused(const Request& request, QV_STATUS status) override;
    void counted(const Request& request, uint32_t nodes) override;
    void done(const Request& request, QV_STATUS status) override;
    void listed(const Request& request, bool found) override;
    void workingPathIs(const Request& request, const std::string& path) override;

    // A request of the given kind for the paths, from the working path.
    Request request(RequestKind kind);
    Request request(RequestKind kind, const AsciiPaths& paths);
    void execute(const Request& request);

    AsciiParser& parser();
    void writeText(const std::string& text);
    void writeError(const char* text);

    WorkingPath workingPath_;
    // The listing of the list command being carried out.
    AsciiListing listing_;
    std::unique_ptr<AsciiParser> parser_;
    AsciiLineAssembler lines_;
    bool inputClosed_ = false;
    bool switching_ = false;  // a protocol switch closed the input
};

// The session's entry points for the text protocol.
QV_STATUS AsciiGreeting(IFaceDataBase& protocol);
int32_t AsciiInput(const uint8_t* data, uint32_t length, IFaceDataBase& protocol);

}  // namespace tarnix
