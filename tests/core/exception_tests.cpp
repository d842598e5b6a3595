/*
 * Tests of the exception classes and the helpers that describe and log them. They check what
 * default-constructed and status-code exceptions report, and that append changes a caught
 * exception's text. They also check that an exception captured as a boost::exception_ptr on one
 * thread keeps its type, throwing function and line when it is rethrown on another. The remaining
 * tests cover the description of empty and non-Boost exceptions, and the three-record error banner
 * that is logged only once per exception.
 */
#include "core/QVException.h"

#include "core/LogSubject.h"
#include "support/JoinedThread.h"

#include "LogCapture.h"
#include "support/JoinedThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tarnix {
namespace {

// The message is produced by a function so that each exception is built only inside the checking
// loop.
struct DefaultMessageCase {
    std::function<std::string()> what;
    const char* expected;
};

TEST(QVExceptionTest, DefaultConstructedClassesReportTheirName) {
    const DefaultMessageCase cases[] = {
        {[] { return std::string(QVException().what()); }, "QVException"},
        {[] { return std::string(QVDeviceException().what()); }, "QVDeviceException"},
        {[] { return std::string(QVOutOfRangeException().what()); }, "QVOutOfRangeException"},
        {[] { return std::string(QVNotFoundException().what()); }, "QVNotFoundException"},
        {[] { return std::string(QVOverflowException().what()); }, "QVOverflowException"},
        {[] { return std::string(QVUnderrunException().what()); }, "QVUnderrunException"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.what());
}

TEST(QVExceptionTest, StatusCodeIsWrittenAsUnsignedDecimal) {
    // A table of status codes and the exact text each must produce; the last case expects
    // 4294967295 rather than -1, so the code is printed unsigned.
    const struct {
        QV_STATUS status;
        const char* expected;
    } cases[] = {
        {QV_OVERFLOW, "QVException with status code: 16386"},
        {QV_SOCKET_INIT_FAILED, "QVException with status code: 32777"},
        {0, "QVException with status code: 0"},
        {0xFFFFFFFFu, "QVException with status code: 4294967295"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.expected, QVException(c.status).what());
}

TEST(QVExceptionTest, AppendOnCaughtExceptionExtendsWhat) {
    try {
        QV_THROW(QVDeviceException("device gone"));
    } catch (QVException& e) {
        // The exception is caught by reference, so append changes the same object whose what() is
        // checked next.
        e.append(", serial 1234");
        EXPECT_STREQ("device gone, serial 1234", e.what());
    }
}

// Throws from a named function so that its signature shows in the diagnostics.
[[noreturn]] void throwFromWorker(int& line) {
    // Records the line of QV_THROW below, which the diagnostics must name as
    // "exception_tests.cpp(N)".
    line = __LINE__ + 1;
    QV_THROW(QVDeviceException("worker failed"));
}

TEST(QVExceptionTest, CapturedOnOneThreadRethrownOnAnotherKeepsLocationAndType) {
    boost::exception_ptr captured;
    int throwLine = 0;
    // The exception only crosses threads as the captured pointer, and it is read only after join,
    // so no other synchronisation is needed.
    test::JoinedThread worker([&] {
        try {
            throwFromWorker(throwLine);
        } catch (...) {
            captured = boost::current_exception();
        }
    });
    worker.join();
    ASSERT_TRUE(captured);

    try {
        boost::rethrow_exception(captured);
        // This line is reached only if rethrow_exception returns without throwing.
        FAIL() << "nothing rethrown";
    } catch (const QVDeviceException& e) {
        const std::string info = boost::diagnostic_information(e);
        EXPECT_NE(std::string::npos, info.find("throwFromWorker")) << info;
        EXPECT_NE(std::string::npos, info.find("exception_tests.cpp(" + std::to_string(throwLine) + ")")) << info;
        EXPECT_NE(std::string::npos, info.find("worker failed")) << info;
        // Describing the pointer must give exactly the diagnostic text of the rethrown object.
        EXPECT_EQ(info, describeException(captured));
    }
}

TEST(QVExceptionTest, DescriptionOfNonBoostAndEmptyExceptions) {
    // A null exception_ptr is described as "<empty>" rather than throwing or returning nothing.
    EXPECT_EQ("<empty>", describeException(boost::exception_ptr()));
    try {
        throw std::runtime_error("plain failure");
    } catch (...) {
        EXPECT_EQ("plain failure", describeCurrentException());
    }
}

TEST(QVExceptionTest, ErrorBannerIsThreeErrorRecords) {
    test::LogCapture capture;
    try {
        throw std::logic_error("broken invariant");
    } catch (...) {
        logCurrentExceptionBanner();
    }
    const auto records = capture.records();
    ASSERT_EQ(3u, records.size());
    // The banner is the message between two lines of 46 stars, all logged at error severity.
    const std::string stars(46, '*');
    EXPECT_EQ(stars, records[0].message);
    EXPECT_EQ("Error: broken invariant", records[1].message);
    EXPECT_EQ(stars, records[2].message);
    for (const auto& r : records) EXPECT_EQ(logging::error, r.severity);
}

// A device thread logs the banner of what ends it with its instrument's
// subject, at once; the server thread that hands the exception on logs it no
// more: three records, once.
TEST(QVExceptionTest, ABannerLoggedWhereItWasHandledCarriesThatThreadsSubjectAndIsNotLoggedAgain) {
    test::LogCapture capture;
    boost::exception_ptr captured;
    test::JoinedThread device([&] {
        const std::string subject = "DEV1234: ";
        // While this subject lives, this thread's records start with "DEV1234: ", including the
        // later "Requesting again"; the test thread's records carry no prefix.
        const logging::LogSubject about(subject);
        try {
            try {
                QV_THROW(QVDeviceException("Read error 1167 during waitAsync()."));
            } catch (QVDeviceException& failure) {
                logBannerHere(failure);
                throw;
            }
        } catch (...) {
            captured = boost::current_exception();
        }
        QVLOG(logging::error) << "Requesting again";
    });
    device.join();
    QVLOG(logging::error) << "Not about an instrument";
    // Neither this call nor the banner in the catch below may add records, because the device
    // thread already logged this exception; that is why exactly five messages are expected.
    logErrorBanner(captured);
    try {
        boost::rethrow_exception(captured);
    } catch (...) {
        logCurrentExceptionBanner();
    }
    const std::vector<std::string> messages = capture.messages();
    ASSERT_EQ(messages.size(), 5u);
    const std::string stars(46, '*');
    EXPECT_EQ(messages[0], "DEV1234: " + stars);
    EXPECT_EQ(messages[1].rfind("DEV1234: Error: ", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find("Read error 1167 during waitAsync()."), std::string::npos) << messages[1];
    EXPECT_EQ(messages[2], "DEV1234: " + stars);
    EXPECT_EQ(messages[3], "DEV1234: Requesting again");
    EXPECT_EQ(messages[4], "Not about an instrument");
}

}  // namespace
}  // namespace tarnix
