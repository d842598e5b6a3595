// The text protocol on a session: line assembly, replies and the requests it
// posts into a device tree.
#include "TextTestSupport.h"
#include "platform/endian/ByteOrder.h"
#include "core/tree/TreeTestSupport.h"
#include "server/server/ServerStrings.h"
#include "server/text/AsciiHelpText.h"
#include "server/text/IFaceDataAscii.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnix {
namespace {

// The tree is registered under this serial, so paths reach it as /dev4711.
constexpr uint32_t kSerial = 4711;

// The demo device plus HIDE, whose two children are hidden from listings; the
// first of them has a visible child.
void buildDevice(const DispatcherTreeLock& lock) {
    // Builds the demo device on the locked root, then adds HIDE under it.
    test::buildDemoDevice(lock);
    TreeNode::Ptr hide = test::addNode(lock.getNode(), "HIDE", 9);
    // Marks both A and B as hidden from listings.
    for (const char* name : {"A", "B"}) test::addNode(hide, name)->properties()["nolist"] = true;
    // Gives A, the first of the hidden children, a visible child C.
    test::addNode(hide->childAt(0), "C");
}

// A text protocol bound to a fake session over one registered device tree. Tests read the replies
// from the session and the posted requests from the tree.
class TextSessionTest : public ::testing::Test {
protected:
    // context is declared first, so it is built before tree_ and session_, which both take it.
    TextSessionTest() : tree_(context.treeRegistry(), TreeId::device(kSerial), buildDevice), text_(session_) {
        // The greeting's status is dropped. Its text is cleared by the first send(), which takes
        // the session's output before writing anything.
        text_.greet().ignore();
    }

    // Feeds the text as one chunk and returns what the protocol wrote.
    std::string send(const std::string& text) {
        // Discards earlier output so the result holds only this input's replies.
        session_.take();
        text_.input(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
        return session_.take();
    }

    // Drains the tree's request queue, so each call returns only records posted since the previous
    // call.
    std::vector<std::vector<uint8_t>> requests() { return test::drainRecords(tree_.requests()); }

    ServerContext context;
    test::ScopedTree tree_;
    test::FakeSession session_{context};
    IFaceDataAscii text_;
};

// The greeting ends in "\r\n", while the help header further down uses plain "\n".
std::string greeting() {
    return getServerString(SERVER_STRING_BANNER) + ", " + getServerString(SERVER_STRING_COPYRIGHT) + "\r\n";
}

TEST_F(TextSessionTest, GreetsWithBannerAndCopyright) {
    // A separate session, so its output holds the greeting alone.
    test::FakeSession session{context};
    IFaceDataAscii text(session);
    EXPECT_EQ(AsciiGreeting(text), QV_NO_ERROR);
    EXPECT_EQ(session.take(), greeting());
    EXPECT_EQ(session.classes, std::vector<int32_t>{WRITE_CLASS_TEXT});
}

// A read posts a request and writes nothing itself.
TEST_F(TextSessionTest, GetPostsOneReadRequestPerEndpoint) {
    EXPECT_EQ(send("/dev4711/demods/0/rate ?\n"), "");
    auto records = requests();
    ASSERT_EQ(records.size(), 1u);
    // A read request is 12 bytes. Bytes 0-1 hold the sequence tag, 2-3 the session tag, and 8-9
    // the data type.
    ASSERT_EQ(records[0].size(), 12u);
    EXPECT_EQ(le::get16(&records[0][0]), 0);   // sequence tag
    EXPECT_EQ(le::get16(&records[0][2]), 77);  // session tag
    EXPECT_EQ(le::get16(&records[0][8]), DATATYPE_GETVALUE);

    // Both paths are resolved, and one record is posted for every endpoint the wildcard and the
    // second path reach.
    EXPECT_EQ(send("/dev4711/demods/*/rate /4711/demods/1/RATE ?\n"), "");
    EXPECT_EQ(requests().size(), 4u);
}

// A node without an endpoint answers an error. A non-integer value on such a node reports "Invalid
// Path", while an integer reports "No Node to write to".
TEST_F(TextSessionTest, NodesWithoutEndpointAnswerTheirErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev4711/demods ?\n", "ERROR: No Node to read from\n"},
        {"/nothing ?\n", "ERROR: No Node to read from\n"},
        {"/dev4711/demods 5\n", "ERROR: No Node to write to\n"},
        {"/dev4711/demods 5.5\n", "ERROR: Invalid Path\n"},
        {"/dev4711/demods \"abc\"\n", "ERROR: Invalid Path\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.first), c.second) << c.first;
    EXPECT_TRUE(requests().empty());
}

// The value sits at byte 12. Integers are written as 64 bits, so 4294967295 arrives whole.
TEST_F(TextSessionTest, SetsPostRecordsOfTheValueKind) {
    EXPECT_EQ(send("/dev4711/sigins/0/range 4294967295\n"
                   "/dev4711/sigins/0/range -5\n"
                   "/dev4711/sigins/0/range 1.5k\n"
                   "/dev4711/sigins/0/range \"abc\"\n"),
              "");
    auto records = requests();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(le::get16(&records[0][8]), DATATYPE_INTEGER);
    EXPECT_EQ(int64_t(le::get64(&records[0][12])), 4294967295);  // whole
    EXPECT_EQ(int64_t(le::get64(&records[1][12])), -5);
    EXPECT_EQ(le::get16(&records[2][8]), DATATYPE_DOUBLE);
    EXPECT_EQ(le::getDouble(&records[2][12]), 1500.0);
    // A byte array is a 4-byte length at byte 12 followed by the bytes from byte 16, so "abc"
    // makes 16 + 3 = 19 bytes.
    ASSERT_EQ(records[3].size(), 19u);
    EXPECT_EQ(le::get16(&records[3][8]), DATATYPE_BYTEARRAY);
    EXPECT_EQ(le::get32(&records[3][12]), 3u);
    EXPECT_EQ(std::string(records[3].begin() + 16, records[3].end()), "abc");
}

// 2^32+1 is refused for this setting even though 2^32-1 passes in the test above. The NaN from 0/0
// is also refused. Neither posts a record.
TEST_F(TextSessionTest, ANumberNoSettingTakesIsRefusedAndNotPosted) {
    EXPECT_EQ(send("/dev4711/sigins/0/range 4294967297\n"), "ERROR: Command failed\n");
    EXPECT_EQ(send("/dev4711/sigins/0/range (0/0)\n"), "ERROR: Command failed\n");
    EXPECT_TRUE(requests().empty());
}

// Checks that exactly one record was posted. It returns 0 when none was, so the test goes on
// without indexing an empty vector.
int64_t singleIntegerSet(const std::vector<std::vector<uint8_t>>& records) {
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? 0 : int64_t(le::get64(&records[0][12]));
}

TEST_F(TextSessionTest, LineSplitAcrossReadsRunsOnceWhole) {
    // Without a line end the partial line waits, and nothing is posted.
    EXPECT_EQ(send("/dev4711/sigins/0/range 12"), "");
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(send("345\n"), "");
    EXPECT_EQ(singleIntegerSet(requests()), 12345);

    // One byte at a time, with a carriage return and newline.
    for (char c : std::string("/dev4711/sigins/0/range 678\r\n")) send(std::string(1, c));
    EXPECT_EQ(singleIntegerSet(requests()), 678);
}

TEST_F(TextSessionTest, PendingLineRunsWhenTheClientStopsSending) {
    send("/dev4711/sigins/0/range 7");
    EXPECT_TRUE(requests().empty());
    // An empty input marks the end of input and runs the pending line. The second empty input
    // finds nothing left to run.
    text_.input(nullptr, 0);
    EXPECT_EQ(singleIntegerSet(requests()), 7);
    text_.input(nullptr, 0);
    EXPECT_TRUE(requests().empty());
}

// 8 × 16384 bytes without a line end draw a single "Syntax Error". Everything up to the next
// newline is then dropped.
TEST_F(TextSessionTest, OverlongLineIsRefusedOnceAndDropped) {
    const std::string chunk(16384, 'a');
    std::string replies;
    for (int i = 0; i < 8; ++i) replies += send(chunk);  // 128 KiB without a line end
    EXPECT_EQ(replies, "Syntax Error\n");
    // The first newline ends the overlong line, so the range set before it is dropped. The ls
    // after it runs.
    EXPECT_EQ(send("/dev4711/sigins/0/range 9\nls /dev4711\n"), "DEMODS\nSIGINS\nHIDE\n");
    EXPECT_TRUE(requests().empty());  // the rest of the long line was dropped with it
    // 70000 bytes also exceed the line limit. They are refused, and the next line in the same
    // chunk still answers.
    EXPECT_EQ(send(std::string(70000, 'b') + "\nls /dev4711\n"), "Syntax Error\nDEMODS\nSIGINS\nHIDE\n");
    // Within the limit, a huge word or string reaches the grammar, which refuses it.
    EXPECT_EQ(send(std::string(65000, 'w') + " ?\n"), "Syntax Error\n");
    EXPECT_EQ(send("x \"" + std::string(65000, 's') + "\"\n"), "Syntax Error\n");
}

// Lines as the assembler hands them on, "|" after each; "!" for a refused line.
struct AssemblyCase {
    std::vector<std::string> chunks;
    const char* lines;
};

// Records each line followed by "|", and each overlong line as "!". Returning false on a line
// containing "stop" makes the assembler drop the rest of that chunk, including a partial line.
class LineCollector : public AsciiLineAssembler::Consumer {
public:
    bool line(const char* text, std::size_t length) override {
        out.append(text, length).append("|");
        return std::string(text, length).find("stop") == std::string::npos;
    }
    void overlong() override { out += "!"; }
    std::string out;
};

// A carriage return ends a line, and a newline right after it is swallowed rather than ending an
// empty line. A line of up to 8 characters, plus its line end, fits the capacity of 8. Nine
// characters are refused once, and bytes up to the next newline are dropped.
TEST(AsciiLineAssembler, CutsChunksIntoWholeLines) {
    const AssemblyCase cases[] = {
        {{"ls\n"}, "ls\n|"},
        {{"a\rb\r\n"}, "a\r|b\r|"},
        // A newline after a carriage return ends the same line, also when it
        // comes in the next chunk.
        {{"a\r", "\nb\n", "\n"}, "a\r|b\n|\n|"},
        {{"stop\r", "\nls\n"}, "stop\r|ls\n|"},
        {{"x 12", "34", "5\n"}, "x 12345\n|"},
        {{"a;b", "\n"}, "a;b\n|"},
        {{"12345678\n"}, "12345678\n|"},
        {{"123456789\nok\n"}, "!ok\n|"},
        {{"12345", "6789", "more", "\nok\n"}, "!ok\n|"},
        {{"stop\nls\n", "ls\n"}, "stop\n|ls\n|"},
        {{"one\nstop\ntwo\nthr", "ee\n"}, "one\n|stop\n|ee\n|"},
    };
    for (const AssemblyCase& c : cases) {
        AsciiLineAssembler lines(8);
        LineCollector collector;
        for (const std::string& chunk : c.chunks) lines.feed(chunk.data(), chunk.size(), collector);
        EXPECT_EQ(collector.out, c.lines) << c.chunks[0];
        // Whatever is kept between chunks never exceeds the capacity, even after an overlong line.
        EXPECT_LE(lines.pendingLength(), 8u);
    }
}

// finish() delivers the pending text with a "\n" added. A second call has nothing left to deliver.
TEST(AsciiLineAssembler, FinishRunsThePendingLineOnce) {
    AsciiLineAssembler lines(8);
    LineCollector collector;
    lines.feed("ls\nx 5", 6, collector);
    lines.finish(collector);
    lines.finish(collector);
    EXPECT_EQ(collector.out, "ls\n|x 5\n|");
}

TEST_F(TextSessionTest, SelectSetsTheBaseOfRelativePaths) {
    // At the root nothing is selected, so pwd prints an empty line.
    EXPECT_EQ(send("pwd\n"), "\n");
    EXPECT_EQ(send("cd /dev4711/demods\n"), "/DEV4711/DEMODS\n");
    EXPECT_EQ(send("sel ?\n"), "/DEV4711/DEMODS\n");
    EXPECT_EQ(send("0/rate ?\n"), "");
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(send("cd ..\n"), "/DEV4711\n");
    // A failed cd answers "ERROR: Internal" and keeps the previous working path, as the next pwd
    // shows.
    EXPECT_EQ(send("cd /nothing\n"), "ERROR: Internal\n");
    EXPECT_EQ(send("pwd\n"), "/DEV4711\n");
    EXPECT_EQ(send("sigins/0/range 3\n"), "");
    EXPECT_EQ(singleIntegerSet(requests()), 3);
    // A wildcard select answers with one of the matches. Only its prefix is checked.
    std::string wildcard = send("sel /dev4711/demods/*\n");
    EXPECT_TRUE(wildcard.rfind("/DEV4711/DEMODS/", 0) == 0) << wildcard;
    EXPECT_EQ(send("cd /\n"), "/\n");
    EXPECT_EQ(text_.currentPath(), "/");
}

// Children are listed in upper case, and a node named twice is listed once. tr indents by two
// blanks. ls on a leaf is an invalid path. Under HIDE, ls shows nothing, while tr still shows C.
TEST_F(TextSessionTest, ListingsAndTheirErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"ls /dev4711\n", "DEMODS\nSIGINS\nHIDE\n"},
        {"ls /dev4711/sigins /dev4711/sigins\n", "0\n"},
        {"tr /dev4711/sigins\n", "0\n  RANGE\n"},
        {"ls /dev4711/sigins/0/range\n", "ERROR: Invalid Path\n"},
        {"ls /nothing\n", "ERROR: Invalid Path\n"},
        {"ls /dev4711/hide\n", ""},
        {"tr /dev4711/hide\n", "  C\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.first), c.second) << c.first;
    send("cd /dev4711/sigins\n");
    // Without a path, tr and ls work on the selected node, and a comment line runs nothing.
    EXPECT_EQ(send("tr\n"), "0\n  RANGE\n");
    EXPECT_EQ(send("# note\nls\n"), "0\n");
}

TEST_F(TextSessionTest, SubscribeAndUnsubscribeQuietly) {
    // The children are in listing order, DEMODS, SIGINS, HIDE, so this is SIGINS/0/RANGE.
    const auto& range = tree_.root()->childAt(1)->childAt(0)->childAt(0)->endpoint();
    ASSERT_TRUE(range);
    // Subscribing to a parent adds the session to the endpoints below it. Unsubscribing from an
    // ancestor removes it. Neither answers anything.
    EXPECT_EQ(send("subs /dev4711/sigins\n"), "");
    EXPECT_EQ(range->subscribers.inOrder(), std::list<SessionClient*>{&session_.client});
    EXPECT_EQ(send("unsubs /dev4711\n"), "");
    EXPECT_TRUE(range->subscribers.empty());
}

TEST_F(TextSessionTest, ProtocolSwitchDropsTheRestOfTheInput) {
    // An unknown protocol answers an error and leaves the session on text.
    EXPECT_EQ(send("proto foo\n"), "ERROR: Unknown protocol\n");
    EXPECT_EQ(send("proto ascii\nls /dev4711\n"), "DEMODS\nSIGINS\nHIDE\n");
    // After "proto BIN" the session asks for the binary interface. The rest of the chunk neither
    // lists nor posts anything.
    EXPECT_EQ(send("proto BIN\nls /dev4711\n/dev4711/sigins/0/range 1\n"), "");
    EXPECT_EQ(session_.requested, (std::vector<InterfaceType>{INTERFACE_TEXT, INTERFACE_BINARY}));
    // Text that arrives after the switch gets no reply either.
    EXPECT_EQ(send("ls /dev4711\n"), "");
    EXPECT_TRUE(requests().empty());
}

TEST_F(TextSessionTest, ExitClosesAndRunsNothingAfter) {
    // exit closes the session once, and the set after it in the same chunk is never posted.
    EXPECT_EQ(send("exit\n/dev4711/sigins/0/range 5\n"), "");
    EXPECT_EQ(session_.closeCalls, 1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(TextSessionTest, HelpIsHeaderAndPageInTwoWrites) {
    // Clears the write class the fixture's greeting left, so only the help writes are counted.
    session_.classes.clear();
    std::string page(asciiHelpText());
    // The help page text is 1074 bytes long.
    EXPECT_EQ(page.size(), 1074u);
    EXPECT_EQ(send("help\n"), "\n" + getServerString(SERVER_STRING_BANNER) + ", " +
                                  getServerString(SERVER_STRING_COPYRIGHT) + "\n\n" + page);
    EXPECT_EQ(session_.classes, (std::vector<int32_t>{WRITE_CLASS_TEXT, WRITE_CLASS_TEXT}));
    EXPECT_EQ(page.substr(page.size() - 22), "help\t\tShows this page\n");
}

}  // namespace
}  // namespace tarnix
