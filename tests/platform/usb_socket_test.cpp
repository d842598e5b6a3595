// The socket layer under the USB driver interface against instruments that
// hang: one that takes no connections, one that answers nothing.
#include "platform/usb/SocketBackend.h"
#include "platform/usb/SocketDevice.h"
#include "platform/usb/SocketPlugIn.h"

#include "platform/usb/DriverCodes.h"
#include "platform/usb/FolderWatch.h"
#include "platform/usb/InstrumentDirectory.h"
#include "platform/usb/WireProtocol.h"
#include "support/FolderSocket.h"
#include "support/JoinedThread.h"
#include "support/ScratchFolder.h"
#include "support/ThreadState.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace platform {
namespace usb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A listening Unix socket that never accepts: a stopped instrument.
class DeafListener {
public:
    DeafListener() {
        directory_ = test::makeScratchFolder("qvusb-test");
        path_ = directory_ + "/lq3-1.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 2) == 0;
    }
    ~DeafListener() {
        ::close(fd_);
        ::unlink(path_.c_str());
        ::rmdir(directory_.c_str());
    }
    bool listening() const { return listening_; }
    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }

private:
    std::string directory_, path_;
    int fd_ = -1;
    bool listening_ = false;
};

TEST(SocketBackendTest, ASocketWhoseAcceptQueueIsFullIsNoInstrumentYetAndAKnockFindsItBusyAtOnce) {
    DeafListener hung;
    ASSERT_TRUE(hung.listening());
    std::vector<int> queued;
    for (int fd; queued.size() < 64 && (fd = connectUnixSocket(hung.path(), 0ms)) >= 0;) queued.push_back(fd);
    ASSERT_LT(queued.size(), 64u);

    // A connect gives up at its deadline; ten of them are room for a busy machine.
    const auto start = Clock::now();
    EXPECT_EQ(connectUnixSocket(hung.path()), -1);
    EXPECT_LT(Clock::now() - start, 10 * kConnectDeadline);
    SocketBackend backend(hung.directory());
    uint32_t error = kErrorGenFailure;
    // Their code is paged in before counting.
    backend.enumerate(kInstrumentClassGuid, error);
    EXPECT_EQ(backend.knock(hung.path(), 1), Knock::busy);
    const long slept = test::sleepsOfThisThread();
    EXPECT_TRUE(backend.enumerate(kInstrumentClassGuid, error).empty()) << "it never answered";
    EXPECT_EQ(error, kErrorSuccess);
    EXPECT_EQ(backend.knock(hung.path(), 1), Knock::busy);
    EXPECT_EQ(test::sleepsOfThisThread() - slept, 0) << "listing or a knock waited";
    for (int fd : queued) ::close(fd);
}

TEST(SocketBackendTest, AFolderThatCannotBeOpenedHoldsNoInstrumentsAndSaysSo) {
    const std::string directory = test::makeScratchFolder("qvusb-test");
    // A link to itself cannot be opened, whoever asks (permissions do not
    // stop the superuser).
    const std::string loop = directory + "/loop";
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    struct Case {
        std::string folder;
        uint32_t error;
    };
    for (const Case& c : {Case{loop, kErrorAccessDenied}, Case{directory + "/missing", kErrorSuccess},
                          Case{directory, kErrorSuccess}}) {
        uint32_t error = kErrorGenFailure;
        EXPECT_TRUE(SocketBackend(c.folder).enumerate(kInstrumentClassGuid, error).empty()) << c.folder;
        EXPECT_EQ(error, c.error) << c.folder;
        EXPECT_EQ(SocketBackend(c.folder).location(), c.folder);
    }
    ::unlink(loop.c_str());
    ::rmdir(directory.c_str());
}

// A socket listening at `path` (nobody accepts; connects still queue up).
int listenAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        ADD_FAILURE() << "cannot listen at " << path;
    return fd;
}

// Whether a listening socket has a connection waiting to be accepted.
bool connectionQueued(int listener) {
    pollfd waiting{listener, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
}

constexpr std::size_t kQuestionSize = wire::kHeaderSize + 4;

// Reads a knock's question (a control request) at `peer`: its tag.
uint32_t readQuestion(int peer) {
    uint8_t question[kQuestionSize];
    EXPECT_TRUE(wire::recvAll(peer, question, sizeof question));
    const wire::FrameHeader frame = wire::decodeHeader(question);
    EXPECT_EQ(frame.type, wire::kControl);
    return frame.tag;
}

// An instrument's answer to the control request with `tag`: success, and
// its eight answer bytes.
std::string controlAnswer(uint32_t tag) {
    std::string bytes(wire::kHeaderSize + 4 + kControlAnswerSize, '\0');
    wire::encodeHeader(reinterpret_cast<uint8_t*>(&bytes[0]),
                       wire::FrameHeader{wire::kControlDone, tag, uint32_t(4 + kControlAnswerSize)});
    return bytes;
}

bool sendText(int peer, const std::string& bytes) {
    return ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

TEST(SocketBackendTest, AKnockWaitsForTheAnswerWithoutHoldingAnyone) {
    const std::string directory = test::makeScratchFolder("qvusb-test");
    // Nobody listens on the first any more (its process ended); the second
    // takes connections into its queue and answers once it accepts them; the
    // third is not asked. They stand beside the folder watched, whose bus
    // asks its sockets itself.
    const std::string beside = directory + "/beside";
    ::mkdir(beside.c_str(), 0700);
    const std::string ended = beside + "/a.sock", slow = beside + "/b.sock", other = beside + "/c.sock";
    ::close(listenAt(ended));
    const int slowFd = listenAt(slow), otherFd = listenAt(other);
    SocketBackend backend(directory);

    EXPECT_EQ(backend.knock(ended, 1), Knock::refused);
    EXPECT_EQ(backend.knock(slow, 1), Knock::waiting);
    EXPECT_TRUE(connectionQueued(slowFd));
    EXPECT_FALSE(connectionQueued(otherFd));
    // Asked again: the same knock, no second connection.
    EXPECT_EQ(backend.knock(slow, 1), Knock::waiting);
    EXPECT_FALSE(backend.waitForChange(20ms)) << "nothing answered yet";
    EXPECT_FALSE(backend.waitForAnswers({{slow, 1}}, Clock::now() + 20ms));

    // It goes on: accepts, reads the question and answers.
    const int peer = ::accept(slowFd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_FALSE(connectionQueued(slowFd)) << "one connection for one knock";
    EXPECT_TRUE(sendText(peer, controlAnswer(readQuestion(peer))));
    EXPECT_TRUE(backend.waitForChange(5s)) << "an answer ends the wait";
    EXPECT_TRUE(backend.waitForAnswers({{slow, 1}}, Clock::now()));
    EXPECT_EQ(backend.knock(slow, 1), Knock::answered);
    // Told once: the next knock asks anew, and a knock that is forgotten
    // ends its connection; one whose connection ends says so.
    EXPECT_EQ(backend.knock(slow, 1), Knock::waiting);
    const int again = ::accept(slowFd, nullptr, nullptr);
    ASSERT_GE(again, 0);
    backend.keepKnocks({});
    char rest[64];
    EXPECT_EQ(::recv(again, rest, sizeof rest, 0), ssize_t(kQuestionSize));
    EXPECT_EQ(::recv(again, rest, sizeof rest, 0), 0) << "closed once forgotten";
    EXPECT_EQ(backend.knock(slow, 2), Knock::waiting);
    const int ending = ::accept(slowFd, nullptr, nullptr);
    ASSERT_GE(ending, 0);
    ::close(ending);
    EXPECT_FALSE(backend.waitForAnswers({{slow, 2}}, Clock::now() + 5s)) << "an end without a word is no answer";
    EXPECT_EQ(backend.knock(slow, 2), Knock::closed);
    for (int fd : {peer, again, slowFd, otherFd}) ::close(fd);
    for (const std::string& path : {ended, slow, other}) ::unlink(path.c_str());
    ::rmdir(beside.c_str());
    ::rmdir(directory.c_str());
}

// What the socket at the other end does with a knock's question, and what
// the knock then tells: an instrument's answer (its header is enough), bytes
// that are none, a question read and not answered (it may have been dropped),
// one not read yet (a stopped process), the connection ended.
TEST(SocketBackendTest, AKnockTellsAnAnswerFromBytesThatAreNoneAndAQuestionReadFromOneUnread) {
    const auto headerOnly = [](int peer) {
        return sendText(peer, controlAnswer(readQuestion(peer)).substr(0, wire::kHeaderSize));
    };
    const auto garbage = [](int peer) {
        readQuestion(peer);
        return sendText(peer, "HTTP/1.0 400 Bad Request\r\n\r\n");
    };
    const auto otherTag = [](int peer) { return sendText(peer, controlAnswer(readQuestion(peer) + 1)); };
    const auto longerThanAnAnswer = [](int peer) {
        std::string answer = controlAnswer(readQuestion(peer));
        answer[8] = char(4 + kControlAnswerSize + 1);
        return sendText(peer, answer);
    };
    const auto halfAHeader = [](int peer) {
        return sendText(peer, controlAnswer(readQuestion(peer)).substr(0, wire::kHeaderSize / 2));
    };
    const auto silent = [](int peer) { return readQuestion(peer) != 0; };
    const auto unread = [](int) { return true; };
    const auto ends = [](int peer) { return ::shutdown(peer, SHUT_RDWR) == 0; };
    const struct {
        const char* what;
        std::function<bool(int peer)> peer;
        Knock told;
        bool endsTheWait;
    } cases[] = {
        {"answers", headerOnly, Knock::answered, true},
        {"answers with text", garbage, Knock::stranger, true},
        {"answers another request", otherTag, Knock::stranger, true},
        {"answers with a length no answer has", longerThanAnAnswer, Knock::stranger, true},
        {"sends half a header", halfAHeader, Knock::taken, false},
        {"reads the question and keeps silent", silent, Knock::taken, false},
        {"reads nothing", unread, Knock::waiting, false},
        {"ends the connection", ends, Knock::closed, true},
    };
    const std::string directory = test::makeScratchFolder("qvusb-test");
    // The sockets come and go beside the folder watched, which stays as it is.
    const std::string beside = directory + "/beside";
    ::mkdir(beside.c_str(), 0700);
    SocketBackend backend(directory);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = beside + "/lq3-1.sock";
        const int listener = listenAt(path);
        ASSERT_EQ(backend.knock(path, 1), Knock::waiting);
        const int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(c.peer(peer));
        // The wait ends with what came; only an instrument's answer brings
        // something to probe, or ends the wait for a change with one.
        EXPECT_EQ(backend.waitForChange(c.told == Knock::answered ? 5s : 50ms), c.told == Knock::answered);
        EXPECT_EQ(backend.waitForAnswers({{path, 1}}, Clock::now() + (c.endsTheWait ? 5s : 50ms)),
                  c.told == Knock::answered);
        EXPECT_EQ(backend.knock(path, 1), c.told);
        EXPECT_EQ(backend.knock(path, 1), c.endsTheWait ? Knock::waiting : c.told) << "told once, or still waiting";
        backend.keepKnocks({});
        for (int fd : {peer, listener}) ::close(fd);
        ::unlink(path.c_str());
    }
    ::rmdir(beside.c_str());
    ::rmdir(directory.c_str());
}

TEST(SocketBackendTest, AnInstrumentKeepsItsPlugInUntilItsSocketIsMadeAgain) {
    const std::string directory = test::makeScratchFolder("qvusb-test");
    const std::string path = directory + "/lq3-1.sock";
    SocketBackend backend(directory);
    // Listed once it has answered (at once on a quiet machine).
    const auto plugInNow = [&] {
        std::vector<InterfaceEntry> entries;
        EXPECT_TRUE(test::waitUntil(
            [&] {
                uint32_t error = kErrorGenFailure;
                entries = backend.enumerate(kInstrumentClassGuid, error);
                return !entries.empty();
            },
            30s));
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? uint64_t(0) : entries[0].plugIn;
    };
    auto instrument = std::make_unique<test::FolderSocket>(path, test::FolderSocket::Kind::answering);
    ASSERT_TRUE(instrument->listening());
    const uint64_t first = plugInNow();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(plugInNow(), first);
    EXPECT_TRUE(backend.stillPlugged(path, first));
    // Removed, the socket pulls its instrument out though its process
    // still listens on it.
    ::unlink(path.c_str());
    EXPECT_FALSE(backend.stillPlugged(path, first));
    // The first socket stays open while the next one is made: the two cannot
    // share a file, however quickly that happens.
    auto again = std::make_unique<test::FolderSocket>(path, test::FolderSocket::Kind::answering);
    ASSERT_TRUE(again->listening());
    const uint64_t second = plugInNow();
    EXPECT_NE(second, first);
    EXPECT_FALSE(backend.stillPlugged(path, first));
    EXPECT_TRUE(backend.stillPlugged(path, second));
    again.reset();
    instrument.reset();
    // A folder that is gone holds none.
    ::rmdir(directory.c_str());
    EXPECT_FALSE(backend.stillPlugged(path, second));
}

// What people and tools do to a socket file while its instrument runs: the
// file stays, only its change time moves.
struct FileChange {
    const char* what;
    std::function<bool(const std::string& path)> make;
};

const FileChange kFileChanges[] = {
    {"its mode changed", [](const std::string& path) { return ::chmod(path.c_str(), 0700) == 0; }},
    {"its times set", [](const std::string& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }},
    {"a link made and removed",
     [](const std::string& path) {
         const std::string link = path + ".link";
         return ::link(path.c_str(), link.c_str()) == 0 && ::unlink(link.c_str()) == 0;
     }},
    {"renamed away and back",
     [](const std::string& path) {
         const std::string away = path + ".away";
         return ::rename(path.c_str(), away.c_str()) == 0 && ::rename(away.c_str(), path.c_str()) == 0;
     }},
};

// The change time of the file at `path` in nanoseconds; 0 when none stands there.
uint64_t changeTimeOf(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return uint64_t(info.st_ctim.tv_sec) * 1000000000u + uint64_t(info.st_ctim.tv_nsec);
}

// Whether the file system of `path` keeps the birth time of its files.
bool keepsBirthTimes(const std::string& path) {
    struct statx info;
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 &&
           (info.stx_mask & STATX_BTIME) != 0;
}

TEST(SocketBackendTest, ASocketFileThatIsChangedButStaysKeepsItsInstrumentAndItsPlugIn) {
    const std::string directory = test::makeScratchFolder("qvusb-test");
    const std::string path = directory + "/lq3-1.sock";
    SocketBackend backend(directory);
    test::FolderSocket instrument(path, test::FolderSocket::Kind::answering);
    ASSERT_TRUE(instrument.listening());
    // A connection that stays open all along, as the instrument's device keeps.
    const int connection = connectUnixSocket(path);
    ASSERT_GE(connection, 0);
    const uint64_t found = plugInAt(path);
    ASSERT_NE(found, 0u);
    const bool birthTimes = keepsBirthTimes(path);
    for (const FileChange& change : kFileChanges) {
        SCOPED_TRACE(change.what);
        const uint64_t before = changeTimeOf(path);
        // A coarse clock may keep the change time within one of its ticks:
        // changed again until it moves.
        ASSERT_TRUE(test::waitUntil([&] { return change.make(path) && changeTimeOf(path) != before; }, 5s));
        EXPECT_TRUE(sameSocketFile(plugInAt(path), found));
        EXPECT_TRUE(backend.stillPlugged(path, found)) << "taken for pulled out while its socket file stands";
        // Otherwise its device list would take it for plugged in anew.
        if (birthTimes) {
            EXPECT_EQ(plugInAt(path), found) << "another plug-in while its socket file stands";
        }
    }
    // Another file at the path, or none, is another matter.
    ::unlink(path.c_str());
    EXPECT_FALSE(backend.stillPlugged(path, found));
    test::FolderSocket another(path, test::FolderSocket::Kind::answering);
    ASSERT_TRUE(another.listening());
    EXPECT_FALSE(sameSocketFile(plugInAt(path), found));
    EXPECT_FALSE(backend.stillPlugged(path, found));
    ::close(connection);
}

TEST(SocketBackendTest, AConnectionMadeForAPlugInNeverReachesASocketThatTookItsPlace) {
    const std::string directory = test::makeScratchFolder("qvusb-test");
    const std::string path = directory + "/lq3-1.sock";
    using Kind = test::FolderSocket::Kind;
    auto first = std::make_unique<test::FolderSocket>(path, Kind::neverAccepting);
    ASSERT_TRUE(first->listening());
    const uint64_t found = plugInAt(path);
    // Another socket takes the place while the first one still listens (a
    // simulator that replaced a stale socket): one that never accepts, whose
    // queue tells whether a connection reached it.
    ::unlink(path.c_str());
    auto second = std::make_unique<test::FolderSocket>(path, Kind::neverAccepting);
    ASSERT_TRUE(second->listening());
    const uint64_t standing = plugInAt(path);
    ASSERT_NE(standing, 0u);
    ASSERT_NE(standing, found);

    SocketBackend backend(directory);
    EXPECT_EQ(backend.open(path, found), nullptr);
    EXPECT_FALSE(second->tried()) << "a connection made for the plug-in found reached the one standing";
    EXPECT_NE(backend.open(path, standing), nullptr);
    EXPECT_TRUE(second->tried());

    // Taken while the connection is made: ended, whatever it reached.
    std::unique_ptr<test::FolderSocket> third;
    errno = 0;
    EXPECT_EQ(connectToPlugIn(path, standing,
                              [&] {
                                  ::unlink(path.c_str());
                                  third = std::make_unique<test::FolderSocket>(path, Kind::neverAccepting);
                                  return connectUnixSocket(path);
                              }),
              -1);
    EXPECT_EQ(errno, ENOENT);
    third.reset();
    // Renamed away while the connection is made, another socket reached in
    // its place, and renamed back: the same plug-in after as before, but the
    // file was moved meanwhile.
    const auto back = std::make_unique<test::FolderSocket>(path, Kind::neverAccepting);
    auto fourth = std::make_unique<test::FolderSocket>(path + ".new", Kind::neverAccepting);
    ASSERT_TRUE(back->listening() && fourth->listening());
    const uint64_t backPlugIn = plugInAt(path);
    ASSERT_NE(backPlugIn, 0u);
    // The file system's clock of change times (coarse) past the file's, so
    // that the renames move it.
    const std::string clock = directory + "/clock";
    ASSERT_TRUE(test::waitUntil(
        [&] {
            ::close(::open(clock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            ::chmod(clock.c_str(), 0600);
            return changeTimeOf(clock) > changeTimeOf(path);
        },
        5s));
    ::unlink(clock.c_str());
    errno = 0;
    EXPECT_EQ(connectToPlugIn(path, backPlugIn,
                              [&] {
                                  const std::string away = path + ".away", other = path + ".new";
                                  if (::rename(path.c_str(), away.c_str()) != 0 ||
                                      ::link(other.c_str(), path.c_str()) != 0)
                                      return -1;
                                  const int fd = connectUnixSocket(path);
                                  ::unlink(path.c_str());
                                  ::rename(away.c_str(), path.c_str());
                                  return fd;
                              }),
              -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(fourth->tried()) << "the connection reached the other socket";
    if (keepsBirthTimes(path)) {
        EXPECT_EQ(plugInAt(path), backPlugIn);
    }
    fourth.reset();
    second.reset();
    first.reset();
    ::rmdir(directory.c_str());
}

// A device on one end of a socket pair, and its receiver thread; the test
// plays the instrument on the other end.
struct DeviceOnPair {
    DeviceOnPair() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "no socket pair";
            return;
        }
        peer = pair[1];
        const std::vector<pid_t> before = test::threadIds(::getpid());
        device = std::make_unique<SocketDevice>(pair[0]);
        for (const pid_t id : test::threadIds(::getpid()))
            if (std::find(before.begin(), before.end(), id) == before.end()) receiver = id;
    }
    ~DeviceOnPair() {
        if (peer >= 0) ::close(peer);
    }

    int peer = -1;
    pid_t receiver = 0;
    std::unique_ptr<SocketDevice> device;
    std::shared_ptr<Overlapped> done = std::make_shared<Overlapped>();
    std::shared_ptr<Event> event = std::make_shared<Event>();
};

// The same with a control request (tag 1) started on it.
struct StartedRequest : DeviceOnPair {
    StartedRequest() {
        if (!device) return;
        done->reset(event);
        start = Clock::now();
        started = device->deviceIoControl(controlCode(kFnGetVersions), nullptr, 0, answer, sizeof answer, done);
    }

    uint8_t answer[8] = {};
    Clock::time_point start;
    IoResult started;
};

TEST(SocketDeviceTest, AnInstrumentThatNeverAnswersACancelCountsAsPulledOut) {
    StartedRequest request;
    ASSERT_EQ(request.started.error, kErrorIoPending);
    // The control time-out, then the grace for the cancel's answer.
    EXPECT_EQ(request.event->wait(5000), Event::WaitResult::signalled);
    const auto took = Clock::now() - request.start;
    EXPECT_EQ(request.done->status(), kErrorDeviceNotConnected);
    EXPECT_GE(took, std::chrono::milliseconds(SocketDevice::kControlTimeoutMs + SocketDevice::kCancelGraceMs));
    EXPECT_LT(took, 4s);
    // Nothing more starts on it.
    auto next = std::make_shared<Overlapped>();
    next->reset(std::make_shared<Event>());
    EXPECT_EQ(request.device->readFile(request.answer, sizeof request.answer, next).error, kErrorDeviceNotConnected);
}

// Two reads cancelled at once; the instrument had answered the first before
// the cancels came, so its answer is that read's data, which a busy host
// takes in piece by piece for longer than the grace. While bytes come the
// instrument is not hung: the first read ends with its data and the second
// with the cancel's answer. Once they stop, in the middle of that answer, it
// is hung a grace after the last of them.
// A run in which this thread itself fell silent for a grace (put off its CPU
// that long) was rightly taken for a hung instrument: it says nothing of the
// device, and is made again.
void keepSendingAfterACancel(bool answersToTheEnd, bool& paceHeld) {
    constexpr std::size_t kPieces = 50, kPiece = 1024;
    constexpr auto kPace = 20ms;  // the pieces span twice the grace
    const auto grace = std::chrono::milliseconds(SocketDevice::kCancelGraceMs);
    paceHeld = true;
    DeviceOnPair instrument;
    ASSERT_TRUE(instrument.device);
    struct Read {
        std::vector<uint8_t> data = std::vector<uint8_t>(kPieces * kPiece);
        std::shared_ptr<Overlapped> done = std::make_shared<Overlapped>();
        std::shared_ptr<Event> event = std::make_shared<Event>();
        uint32_t tag = 0;
    } reads[2];
    for (Read& read : reads) {
        read.done->reset(read.event);
        ASSERT_EQ(instrument.device->readFile(read.data.data(), uint32_t(read.data.size()), read.done).error,
                  kErrorIoPending);
        uint8_t header[wire::kHeaderSize], wanted[4];
        ASSERT_TRUE(wire::recvAll(instrument.peer, header, sizeof header));
        ASSERT_TRUE(wire::recvAll(instrument.peer, wanted, sizeof wanted));
        read.tag = wire::decodeHeader(header).tag;
    }
    // The longest the device may have heard nothing from this side: from the
    // cancel, or the start of one send, to the end of the next send.
    Clock::duration silence{};
    Clock::time_point previousStart = Clock::now();
    // Taken before each send: the device may hear the bytes before the send
    // returns here.
    Clock::time_point lastSent = previousStart;
    const auto send = [&](const void* data, std::size_t length, const void* more = nullptr,
                          std::size_t moreLength = 0) {
        lastSent = Clock::now();
        const bool sent = wire::sendAll(instrument.peer, data, length, more, moreLength);
        silence = std::max(silence, Clock::now() - previousStart);
        previousStart = lastSent;
        if (!sent && silence < grace) ADD_FAILURE() << "the connection ended while bytes kept coming";
        paceHeld = silence < grace;
        return sent;
    };
    EXPECT_EQ(instrument.device->cancelIo(), kErrorSuccess);
    for (int cancel = 0; cancel < 2; ++cancel) {
        uint8_t header[wire::kHeaderSize];
        ASSERT_TRUE(wire::recvAll(instrument.peer, header, sizeof header));
        ASSERT_EQ(wire::decodeHeader(header).type, wire::kCancel);
    }

    const std::size_t pieces = answersToTheEnd ? kPieces : kPieces / 2;
    uint8_t header[wire::kHeaderSize];
    wire::encodeHeader(header, wire::FrameHeader{wire::kInDone, reads[0].tag, uint32_t(4 + kPieces * kPiece)});
    const uint8_t success[4] = {0, 0, 0, 0};
    if (!send(header, sizeof header, success, sizeof success)) return;
    const std::vector<uint8_t> piece(kPiece, 0x5a);
    for (std::size_t i = 0; i < pieces; ++i) {
        std::this_thread::sleep_for(kPace);  // paces the peer: a host that takes the answer in slowly
        if (!send(piece.data(), piece.size())) return;
    }
    if (answersToTheEnd) {
        const uint8_t aborted[4] = {uint8_t(kErrorOperationAborted), uint8_t(kErrorOperationAborted >> 8), 0, 0};
        wire::encodeHeader(header, wire::FrameHeader{wire::kInDone, reads[1].tag, sizeof aborted});
        if (!send(header, sizeof header, aborted, sizeof aborted)) return;
    }

    for (Read& read : reads) ASSERT_EQ(read.event->wait(5000), Event::WaitResult::signalled);
    const auto sinceLastByte = Clock::now() - lastSent;
    if (!paceHeld) return;
    if (answersToTheEnd) {
        EXPECT_EQ(reads[0].done->status(), kErrorSuccess);
        EXPECT_EQ(reads[0].done->bytes(), kPieces * kPiece);
        EXPECT_EQ(reads[0].data.back(), 0x5a);
        EXPECT_EQ(reads[1].done->status(), kErrorOperationAborted);
        // Still connected: the next read starts.
        auto next = std::make_shared<Overlapped>();
        next->reset(std::make_shared<Event>());
        EXPECT_EQ(instrument.device->readFile(reads[0].data.data(), 8, next).error, kErrorIoPending);
    } else {
        for (const Read& read : reads) EXPECT_EQ(read.done->status(), kErrorDeviceNotConnected);
        EXPECT_GE(sinceLastByte, grace);
        // The receiver wakes for the grace's end; a second is room for a busy machine.
        EXPECT_LT(sinceLastByte, grace + 1s);
    }
}

TEST(SocketDeviceTest, AnInstrumentWhoseBytesKeepComingAfterACancelIsNotHungUntilTheyStopForTheGrace) {
    for (const bool answersToTheEnd : {true, false}) {
        SCOPED_TRACE(answersToTheEnd ? "answers to the end" : "stops halfway through the answer");
        bool paceHeld = false;
        for (int run = 0; run < 5 && !paceHeld; ++run)
            keepSendingAfterACancel(answersToTheEnd, paceHeld);
        EXPECT_TRUE(paceHeld) << "five runs in a row, this thread fell silent for a grace";
    }
}

std::vector<uint8_t> frame(uint8_t type, uint8_t reserved, uint32_t tag, std::vector<uint8_t> payload,
                           uint32_t length = 0) {
    std::vector<uint8_t> bytes{type, reserved, 0, 0};
    for (uint32_t word : {tag, length ? length : uint32_t(payload.size())})
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(word >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> text(const char* characters) {
    return std::vector<uint8_t>(characters, characters + std::strlen(characters));
}

// What a peer sends back to the first control request (tag 1), in pieces
// paced apart, and how the request ends: at once, or at the time-outs.
struct PeerAnswer {
    const char* name;
    std::vector<std::vector<uint8_t>> pieces;
    uint32_t status;
    bool atTheTimeOuts;
};

TEST(SocketDeviceTest, AnswersArriveInPiecesAndBytesThatAreNoAnswerEndTheConnectionWithinItsTimeOuts) {
    const std::vector<uint8_t> answer = frame(0x81, 0, 1, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    // The control time-out, then the grace for the cancel's answer: what a
    // connection that bytes which are no answer did not end waits out.
    const auto timeOut = std::chrono::milliseconds(SocketDevice::kControlTimeoutMs + SocketDevice::kCancelGraceMs);
    const PeerAnswer cases[] = {
        {"an answer in three pieces", {{answer.begin(), answer.begin() + 5}, {answer.begin() + 5, answer.begin() + 14},
                                       {answer.begin() + 14, answer.end()}}, kErrorSuccess, false},
        {"text longer than a header", {text("garbage\ngarbage\n")}, kErrorDeviceNotConnected, false},
        {"a frame of a type no instrument sends", {frame(0x05, 0, 1, {0, 0, 0, 0})}, kErrorDeviceNotConnected, false},
        {"an answer with a reserved byte set", {frame(0x81, 1, 1, {0, 0, 0, 0})}, kErrorDeviceNotConnected, false},
        {"a control answer longer than any", {frame(0x81, 0, 1, {}, 1u << 20)}, kErrorDeviceNotConnected, false},
        {"an OUT answer to a control request", {frame(0x82, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0})},
         kErrorDeviceNotConnected, false},
        {"a few bytes, then nothing", {text("garbage\n")}, kErrorDeviceNotConnected, true},
    };
    for (const PeerAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        StartedRequest request;
        ASSERT_EQ(request.started.error, kErrorIoPending);
        for (const std::vector<uint8_t>& piece : c.pieces) {
            if (&piece != &c.pieces.front()) std::this_thread::sleep_for(50ms);  // paces the peer: pieces apart
            ASSERT_EQ(::send(request.peer, piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
        }
        EXPECT_EQ(request.event->wait(5000), Event::WaitResult::signalled);
        const auto took = Clock::now() - request.start;
        EXPECT_EQ(request.done->status(), c.status);
        if (c.atTheTimeOuts) {
            EXPECT_GE(took, timeOut);
            // The receiver wakes for the grace's end; a second is room for a busy machine.
            EXPECT_LT(took, timeOut + 1s);
        } else {
            EXPECT_LT(took, timeOut) << "ended by the time-outs, not by what came";
        }
        if (c.status == kErrorSuccess) {
            EXPECT_EQ(request.answer[7], 8);
        }
    }
}

// Whether thread `tid` of the test process sleeps inside one of the system
// calls `numbers`.
bool sleepsInCall(pid_t tid, std::initializer_list<long> numbers) {
    const long number = test::sleepingCall("/proc/self/task/" + std::to_string(tid));
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// The receiver asleep in its poll, not at a lock on its way there.
bool inPoll(pid_t tid) { return test::threadSleeps(tid) && sleepsInCall(tid, {SYS_poll, SYS_ppoll}); }

// A thread asleep in waitFor with the socket: only that wait polls with epoll.
bool inWaitersPoll(pid_t tid) {
    return test::threadSleeps(tid) && sleepsInCall(tid, {SYS_epoll_wait, SYS_epoll_pwait});
}

// The same once its receiver has fallen asleep with nothing to do.
struct SleepingReceiver : DeviceOnPair {
    SleepingReceiver() {
        EXPECT_TRUE(test::waitUntil([&] { return receiver != 0 && test::threadSleeps(receiver); }))
            << "the receiver did not fall asleep";
    }

    // Starts a read of the device-to-host pipe into `data`.
    IoResult startRead() {
        done->reset(event);
        return device->readFile(data, sizeof data, done);
    }
    // The next frame the device sent, its payload passed over; type 0 when
    // none came within 5 s.
    wire::FrameHeader takeFrame() {
        pollfd watched{peer, POLLIN, 0};
        uint8_t header[wire::kHeaderSize];
        if (::poll(&watched, 1, 5000) != 1 || !wire::recvAll(peer, header, sizeof header)) return {};
        const wire::FrameHeader frame = wire::decodeHeader(header);
        std::vector<uint8_t> payload(frame.length);
        if (!payload.empty() && !wire::recvAll(peer, payload.data(), payload.size())) return {};
        return frame;
    }
    // The next frame that is no cancel: a read the receiver found past its
    // time-out is cancelled, and its answer, which came after all, ends it
    // with success.
    wire::FrameHeader takeRequest() {
        wire::FrameHeader frame;
        do frame = takeFrame();
        while (frame.type == wire::kCancel);
        return frame;
    }
    // Answers the read with `tag`: its status, then eight data bytes.
    void answerRead(uint32_t tag, uint32_t status) {
        std::vector<uint8_t> payload{uint8_t(status), uint8_t(status >> 8), uint8_t(status >> 16),
                                     uint8_t(status >> 24)};
        for (uint8_t byte = 1; byte <= 8; ++byte) payload.push_back(byte);
        uint8_t header[wire::kHeaderSize];
        wire::encodeHeader(header, wire::FrameHeader{wire::kInDone, tag, uint32_t(payload.size())});
        EXPECT_TRUE(wire::sendAll(peer, header, sizeof header, payload.data(), payload.size()));
    }
    // Starts a read and has it answered once the calling thread waits for
    // it in waitFor with the socket, or at `timeout` at the latest; true when
    // it was answered so within `timeout`: the thread took the socket, or
    // kept it. `waitBegan`: just before the wait.
    bool readAnsweredInTheWaiterPoll(std::chrono::milliseconds timeout, Clock::time_point& waitBegan) {
        const Clock::time_point start = Clock::now();
        if (startRead().error != kErrorIoPending) return false;
        const pid_t waiting = test::currentThreadId();
        bool inTheWait = false;
        bool signalled = false;
        {
            test::JoinedThread answer([&] {
                const wire::FrameHeader request = takeRequest();
                inTheWait = test::waitUntil([&] { return inWaitersPoll(waiting); }, start + timeout);
                answerRead(request.tag, kErrorSuccess);
            });
            waitBegan = Clock::now();
            signalled = device->waitFor(*event, 5000) == Event::WaitResult::signalled;
        }
        return signalled && inTheWait && done->status() == kErrorSuccess && Clock::now() - start < timeout;
    }
    // Answers the write with `tag`: success, `taken` bytes taken.
    bool answerWrite(uint32_t tag, uint32_t taken) {
        const uint8_t payload[8] = {0, 0, 0, 0, uint8_t(taken), uint8_t(taken >> 8), uint8_t(taken >> 16),
                                    uint8_t(taken >> 24)};
        uint8_t header[wire::kHeaderSize];
        wire::encodeHeader(header, wire::FrameHeader{wire::kOutDone, tag, sizeof payload});
        return wire::sendAll(peer, header, sizeof header, payload, sizeof payload);
    }
    void setReadTimeout(uint32_t millis) {
        uint8_t input[4];
        const uint32_t units = millis * 10000u;  // of 100 ns
        for (int i = 0; i < 4; ++i) input[i] = uint8_t(units >> (8 * i));
        uint8_t output[8];
        EXPECT_EQ(device->deviceIoControl(controlCode(kFnSetReadTimeout), input, sizeof input, output, sizeof output,
                                          std::make_shared<Overlapped>())
                      .error,
                  kErrorSuccess);
    }
    // Until the receiver sleeps in its poll (5 s at most).
    bool receiverSettles() const {
        return test::waitUntil([&] { return inPoll(receiver); });
    }

    uint8_t data[8] = {};
};

// The device thread starts its next read as soon as the last one is answered.
// The receiver then wakes for the answers only: a read whose time-out ends
// after the receiver's next look at the deadlines costs it no wake-up.
TEST(SocketDeviceTest, ReadsStartedOneAfterAnotherWakeTheReceiverOnlyForTheirAnswers) {
    SleepingReceiver instrument;
    constexpr long kReads = 100;
    ASSERT_TRUE(instrument.receiverSettles());
    const long slept = test::sleepsOf(instrument.receiver);
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < kReads; ++i) {
        ASSERT_EQ(instrument.startRead().error, kErrorIoPending);
        const wire::FrameHeader request = instrument.takeFrame();
        ASSERT_EQ(request.type, wire::kIn);
        // Whatever starting the read woke has settled before the answer comes.
        ASSERT_TRUE(instrument.receiverSettles());
        instrument.answerRead(request.tag, kErrorSuccess);
        ASSERT_EQ(instrument.event->wait(5000), Event::WaitResult::signalled);
        ASSERT_EQ(instrument.done->status(), kErrorSuccess);
        EXPECT_EQ(instrument.data[7], 8);
        // So has the answer before the next read starts: the receiver and
        // this thread never meet at a lock.
        ASSERT_TRUE(instrument.receiverSettles());
    }
    // One sleep per answer, and one per look of its own, once a second (the
    // control time-out), however long a busy machine made the reads last.
    const long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    EXPECT_LE(test::sleepsOf(instrument.receiver) - slept, kReads + seconds + 1);
}

// A thread that waits for its reads through waitFor takes their answers in
// itself: the receiver, which stops watching the socket, is not woken for
// them, nor for the deadlines of reads shorter than the time they span (only
// for its own looks, once a second), and the answers still complete the
// reads. A set of the event by another thread ends such a wait.
TEST(SocketDeviceTest, AThreadThatWaitsForItsReadsTakesTheirAnswersInWithoutTheReceiver) {
    SleepingReceiver instrument;
    // The reads span three seconds, thirty times their time-out: a receiver
    // that woke for their deadlines would wake ten times a second once its
    // first look, a second in, had seen one.
    constexpr auto kReadTimeout = 100ms;
    constexpr long kReads = 300;
    instrument.setReadTimeout(uint32_t(kReadTimeout.count()));
    // Each read's answer is on the wire 10 ms before this thread waits for
    // it, as the instrument's periodic messages come. `late`: the read lasted
    // its time-out (this thread was put off its CPU that long), and the
    // waiting thread may have handed the socket back to the receiver.
    const auto answeredRead = [&](bool& late) {
        const Clock::time_point start = Clock::now();
        if (instrument.startRead().error != kErrorIoPending) return false;
        instrument.answerRead(instrument.takeRequest().tag, kErrorSuccess);
        std::this_thread::sleep_for(10ms);  // paces the reads: the read waits with its answer unread
        const bool answered = instrument.device->waitFor(*instrument.event, 5000) == Event::WaitResult::signalled &&
                              instrument.done->status() == kErrorSuccess && instrument.data[7] == 8;
        late = Clock::now() - start >= kReadTimeout;
        return answered;
    };
    // A read answered in this thread's wait takes the socket; the receiver
    // leaves it at its next wake-up, then sleeps in its poll.
    const Clock::time_point giveUp = Clock::now() + 60s;
    const auto takeTheSocket = [&] {
        Clock::time_point waitBegan;
        while (Clock::now() < giveUp)
            if (instrument.readAnsweredInTheWaiterPoll(kReadTimeout, waitBegan)) return instrument.receiverSettles();
        return false;
    };
    ASSERT_TRUE(takeTheSocket());
    // The receiver's sleeps while the reads keep to their time-out; one that
    // lasted it and the socket taken again are left out.
    long counted = 0, onTime = 0, late = 0;
    long from = test::sleepsOf(instrument.receiver);
    const Clock::time_point start = Clock::now();
    while (onTime < kReads && Clock::now() < giveUp) {
        const long before = test::sleepsOf(instrument.receiver);
        bool wasLate = false;
        ASSERT_TRUE(answeredRead(wasLate)) << "read " << onTime + late;
        if (!wasLate) {
            ++onTime;
            continue;
        }
        ++late;
        counted += before - from;
        ASSERT_TRUE(takeTheSocket());
        from = test::sleepsOf(instrument.receiver);
    }
    counted += test::sleepsOf(instrument.receiver) - from;
    ASSERT_EQ(onTime, kReads) << late << " reads lasted their time-out";
    // Its looks, once a second: one sleep in its poll each, and at most two
    // more where it met this thread at the lock it takes twice.
    const long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    EXPECT_LE(counted, 3 * (seconds + 1)) << "over " << seconds << " s, " << late << " late reads left out";

    // The read has no time-out: only the set can end the wait, which this
    // thread has begun (in its poll) when the other sets the event.
    instrument.setReadTimeout(0);
    ASSERT_EQ(instrument.startRead().error, kErrorIoPending);  // not answered
    const pid_t waiting = test::currentThreadId();
    test::JoinedThread setter([&] {
        EXPECT_TRUE(test::waitUntil([&] { return inWaitersPoll(waiting); })) << "the wait did not begin";
        instrument.event->set();
    });
    // A set that did not wake the poll would be seen only as the wait runs
    // out its 10 s; half of them is room for a busy machine.
    const Clock::time_point waited = Clock::now();
    EXPECT_EQ(instrument.device->waitFor(*instrument.event, 10000), Event::WaitResult::signalled);
    EXPECT_LT(Clock::now() - waited, 5s) << "the set did not wake the wait";
    EXPECT_TRUE(instrument.done->pending());
}

// What the receiver still does while a waiting thread has the socket: it takes
// in at once the answers that nobody waits for through waitFor (a write whose
// routine hands over answers, a control request of another thread), runs
// routines on itself, and ends every operation when the instrument goes.
// "At once" is before the receiver's own look, a second after the waiting
// thread took the socket: an answer that waited for it would come no sooner.
// Only an answer sent with half that second left can tell the two apart; a
// machine too busy to send it sooner leaves that one unjudged.
TEST(SocketDeviceTest, WhileAWaitingThreadHasTheSocketTheReceiverTakesInWhatNobodyWaitsFor) {
    SleepingReceiver instrument;
    // A read answered once the thread waits for it takes the socket (the
    // default time-out of two seconds is room for a busy machine), and the
    // receiver goes back to its poll. `took`: just before that wait, no later
    // than the receiver begins to count the second to its look.
    const auto waitingThreadTakesTheSocket = [&](Clock::time_point& took) {
        return instrument.readAnsweredInTheWaiterPoll(2000ms, took) && instrument.receiverSettles();
    };
    const auto judged = [](Clock::time_point took, Clock::time_point sent) {
        return sent < took + SocketDevice::kWaiterLook / 2;
    };
    // Past the quiet time after any routine of the fixture.
    std::this_thread::sleep_for(SocketDevice::kQuietAfter);

    // A write with a routine, nobody waiting.
    Clock::time_point took;
    ASSERT_TRUE(waitingThreadTakesTheSocket(took));
    std::atomic<pid_t> routineThread{0};
    auto write = std::make_shared<Overlapped>();
    write->reset(std::make_shared<Event>());
    write->routine = [&](uint32_t, uint32_t) { routineThread = test::currentThreadId(); };
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(instrument.device->writeFile(bytes, sizeof bytes, write).error, kErrorIoPending);
    const wire::FrameHeader out = instrument.takeFrame();
    ASSERT_EQ(out.type, wire::kOut);
    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(instrument.answerWrite(out.tag, sizeof bytes));
    if (judged(took, sent)) {
        EXPECT_TRUE(test::waitUntil([&] { return routineThread != 0; }, took + SocketDevice::kWaiterLook))
            << "the write's answer waited";
    }
    ASSERT_TRUE(test::waitUntil([&] { return routineThread != 0; }));
    EXPECT_EQ(routineThread, instrument.receiver);

    // A control request of another thread.
    std::this_thread::sleep_for(SocketDevice::kQuietAfter);
    ASSERT_TRUE(waitingThreadTakesTheSocket(took));
    auto control = std::make_shared<Overlapped>();
    control->reset(std::make_shared<Event>());
    uint8_t answer[8] = {};
    test::JoinedThread([&] {
        EXPECT_EQ(instrument.device->deviceIoControl(controlCode(kFnGetVersions), nullptr, 0, answer, sizeof answer,
                                                     control)
                      .error,
                  kErrorIoPending);
    }).join();
    const wire::FrameHeader request = instrument.takeFrame();
    ASSERT_EQ(request.type, wire::kControl);
    const std::vector<uint8_t> controlAnswer = frame(wire::kControlDone, 0, request.tag, {0, 0, 0, 0, 1, 2, 3, 4});
    sent = Clock::now();
    ASSERT_EQ(::send(instrument.peer, controlAnswer.data(), controlAnswer.size(), MSG_NOSIGNAL),
              ssize_t(controlAnswer.size()));
    if (judged(took, sent)) {
        EXPECT_TRUE(test::waitUntil([&] { return !control->pending(); }, took + SocketDevice::kWaiterLook))
            << "the control answer waited";
    }
    ASSERT_EQ(control->event->wait(5000), Event::WaitResult::signalled);
    EXPECT_EQ(control->status(), kErrorSuccess);

    // A read that the instrument does not answer ends at its time-out, not at
    // the receiver's next look of its own: the waiting thread hands the
    // socket back for the receiver to judge it.
    constexpr auto kReadTimeout = 100ms;
    std::this_thread::sleep_for(SocketDevice::kQuietAfter);
    ASSERT_TRUE(waitingThreadTakesTheSocket(took));
    // Shortened only now: the reads that take the socket are answered once
    // the thread sleeps, which a busy machine may put off past 100 ms.
    instrument.setReadTimeout(uint32_t(kReadTimeout.count()));
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(instrument.startRead().error, kErrorIoPending);
    test::JoinedThread answersTheCancel([&] {
        const wire::FrameHeader read = instrument.takeFrame();
        const wire::FrameHeader cancel = instrument.takeFrame();
        EXPECT_EQ(read.type, wire::kIn);
        EXPECT_EQ(cancel.type, wire::kCancel);
        EXPECT_EQ(cancel.tag, read.tag);
        instrument.answerRead(cancel.tag, kErrorOperationAborted);
    });
    EXPECT_EQ(instrument.device->waitFor(*instrument.event, 5000), Event::WaitResult::signalled);
    const Clock::time_point ended = Clock::now();
    answersTheCancel.join();
    EXPECT_EQ(instrument.done->status(), kErrorSemaphoreTimeout);
    EXPECT_GE(ended - start, kReadTimeout);
    // Its time-out gone by, the read stands where an answer sent then would.
    if (judged(took, start + kReadTimeout)) {
        EXPECT_LT(ended, took + SocketDevice::kWaiterLook) << "ended at the receiver's look";
    }
    instrument.setReadTimeout(2000);

    // The instrument goes while the waiting thread has the socket.
    std::this_thread::sleep_for(SocketDevice::kQuietAfter);
    ASSERT_TRUE(waitingThreadTakesTheSocket(took));
    ASSERT_EQ(instrument.startRead().error, kErrorIoPending);
    ::shutdown(instrument.peer, SHUT_RDWR);
    EXPECT_EQ(instrument.device->waitFor(*instrument.event, 5000), Event::WaitResult::signalled);
    EXPECT_EQ(instrument.done->status(), kErrorDeviceNotConnected);
}

// The nice value of thread `tid` of the test process; INT_MIN when unknown.
int niceOf(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 19 && fields >> field; ++number)
        if (number == 19) return std::stoi(field);
    return INT_MIN;
}

int ownNice() { return niceOf(pid_t(::syscall(SYS_gettid))); }

// The receiver takes the priority asked for only while writes whose
// completion hands over answers come: waking the device thread for each of
// the instrument's periodic messages costs a raised receiver more.
TEST(SocketDeviceTest, TheReceiverIsRaisedOnlyWhileWritesThatHandOverAnswersCome) {
    const int normal = ownNice();
    bool mayRaise = false;
    test::JoinedThread([&] { mayRaise = setCurrentThreadPriority(ThreadPriority::TimeCritical) && ownNice() < normal; })
        .join();
    if (!mayRaise) GTEST_SKIP() << "this process may not raise a thread's priority";
    SleepingReceiver instrument;
    instrument.device->setCompletionPriority(ThreadPriority::TimeCritical);
    // An answered read, as the instrument's periodic messages come.
    const auto answeredRead = [&] {
        instrument.done->reset(instrument.event);
        if (instrument.device->readFile(instrument.data, sizeof instrument.data, instrument.done).error !=
            kErrorIoPending)
            return false;
        const wire::FrameHeader request = instrument.takeFrame();
        instrument.answerRead(request.tag, kErrorSuccess);
        return instrument.event->wait(5000) == Event::WaitResult::signalled;
    };
    ASSERT_TRUE(answeredRead());
    EXPECT_EQ(niceOf(instrument.receiver), normal) << "raised for reads alone";

    // A write whose routine hands over answers: the routine runs raised.
    std::atomic<int> routineNice{INT_MIN};
    instrument.done->reset(instrument.event);
    instrument.done->routine = [&](uint32_t, uint32_t) { routineNice = ownNice(); };
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const Clock::time_point written = Clock::now();
    ASSERT_EQ(instrument.device->writeFile(bytes, sizeof bytes, instrument.done).error, kErrorIoPending);
    const wire::FrameHeader write = instrument.takeFrame();
    ASSERT_EQ(write.type, wire::kOut);
    ASSERT_TRUE(instrument.answerWrite(write.tag, sizeof bytes));
    ASSERT_EQ(instrument.event->wait(5000), Event::WaitResult::signalled);
    ASSERT_TRUE(test::waitUntil([&] { return routineNice != INT_MIN; }));
    EXPECT_LT(routineNice, normal) << "the routine ran at normal priority";
    ASSERT_TRUE(answeredRead());
    if (Clock::now() - written < SocketDevice::kRoutineLinger) {
        EXPECT_LT(niceOf(instrument.receiver), normal) << "lowered right after the write";
    }

    // Once writes stop coming, it is lowered again at a later answer.
    EXPECT_TRUE(test::waitUntil([&] { return answeredRead() && niceOf(instrument.receiver) == normal; }, 5s))
        << "still raised long after the last write";
    EXPECT_GE(Clock::now() - written, SocketDevice::kRoutineLinger);
}

// A read started without waking the receiver still ends at its time-out:
// the receiver looks at the deadlines within the shortest time-out, and one
// shortened while it sleeps wakes it.
TEST(SocketDeviceTest, AReadStartedWhileTheReceiverSleepsEndsAtItsTimeOut) {
    const struct {
        const char* name;
        bool receiverLookedSince;  // at the time-out in force, before the read starts
    } cases[] = {{"a time-out the receiver knew when it fell asleep", true},
                 {"a time-out shortened while the receiver sleeps", false}};
    constexpr uint32_t kTimeoutMs = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A receiver that planned its looks without the shorter time-out looks
        // first a control time-out after it was made; only a read whose
        // time-out passed with half of that left can tell the two apart (a
        // machine too busy to start it sooner leaves it unjudged).
        const auto look = std::chrono::milliseconds(SocketDevice::kControlTimeoutMs);
        const Clock::time_point made = Clock::now();
        SleepingReceiver instrument;
        instrument.setReadTimeout(kTimeoutMs);
        if (c.receiverLookedSince) {
            // An answered read has the receiver look again.
            ASSERT_EQ(instrument.startRead().error, kErrorIoPending);
            const wire::FrameHeader request = instrument.takeFrame();
            instrument.answerRead(request.tag, kErrorSuccess);
            ASSERT_EQ(instrument.event->wait(5000), Event::WaitResult::signalled);
            ASSERT_TRUE(test::waitUntil([&] { return test::threadSleeps(instrument.receiver); }));
        }
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(instrument.startRead().error, kErrorIoPending);
        const wire::FrameHeader request = instrument.takeFrame();
        ASSERT_EQ(request.type, wire::kIn);
        // The instrument answers the cancel that the time-out sends.
        const wire::FrameHeader cancel = instrument.takeFrame();
        ASSERT_EQ(cancel.type, wire::kCancel);
        EXPECT_EQ(cancel.tag, request.tag);
        instrument.answerRead(cancel.tag, kErrorOperationAborted);
        ASSERT_EQ(instrument.event->wait(5000), Event::WaitResult::signalled);
        const Clock::time_point ended = Clock::now();
        EXPECT_EQ(instrument.done->status(), kErrorSemaphoreTimeout);
        EXPECT_GE(ended - start, std::chrono::milliseconds(kTimeoutMs));
        if (start + std::chrono::milliseconds(kTimeoutMs) < made + look / 2) {
            EXPECT_LT(ended - made, look) << "ended at a look planned without the shorter time-out";
        }
    }
}

TEST(FolderWatchTest, SeesEntriesComeAndGoButNotHiddenOnes) {
    const std::string folder = test::makeScratchFolder("qvwatch-test");
    const std::string later = folder + "/later";
    FolderWatch watch;
    // Not there yet: the time is waited out, then the folder is watched.
    const auto start = Clock::now();
    EXPECT_FALSE(watch.waitForChange(later, 30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
    EXPECT_FALSE(watch.waitForChange(later, 0ms));

    const auto changed = [&] { return watch.waitForChange(later, 2000ms); };
    std::ofstream(later + "/.pending.sock").put('x');
    EXPECT_FALSE(watch.waitForChange(later, 0ms)) << "a hidden entry";
    ASSERT_EQ(::rename((later + "/.pending.sock").c_str(), (later + "/lq3-1.sock").c_str()), 0);
    EXPECT_TRUE(changed()) << "renamed into view";
    EXPECT_FALSE(watch.waitForChange(later, 0ms)) << "events are taken once";
    ASSERT_EQ(::unlink((later + "/lq3-1.sock").c_str()), 0);
    EXPECT_TRUE(changed()) << "removed";
    std::ofstream(later + "/lq3-2.sock").put('x');
    EXPECT_TRUE(changed()) << "created";
    ::unlink((later + "/lq3-2.sock").c_str());
    ::rmdir(later.c_str());
    ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace usb
}  // namespace platform
}  // namespace tarnix
