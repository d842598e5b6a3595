#pragma once
#include <boost/exception/exception.hpp>

#include <cstdint>
#include <string>

namespace tarnix {
namespace logging {

// While one lives on a thread, every line that thread logs begins with its
// subject ("DEV1234: "): the lines about the trouble of one of several
// instruments say which one. Scopes nest; the innermost subject is written.
// The subject must outlive the scope.
class LogSubject {
public:
    explicit LogSubject(const std::string& subject);
    ~LogSubject();
    LogSubject(const LogSubject&) = delete;
    LogSubject& operator=(const LogSubject&) = delete;

private:
    const std::string* outer_;
};

// This thread's subject; empty outside every LogSubject.
const std::string& currentLogSubject();

// The subject of the lines about the instrument of serial number `serial`:
// "DEV1234: ", as its device's tree is named.
std::string instrumentLogSubject(uint32_t serial);

}  // namespace logging

// Logs the error banner (core/QVException.h) of the exception being handled
// on this thread at once, with this thread's log subject, and marks it, so
// that the thread it is handed on to does not log it again: a thread that
// ends its instrument's service says so while the program surely still runs.
void logBannerHere(boost::exception& handled);
// Marks the exception being handled as logged already (its like was, when
// the same failure began), so that its banner is not logged again.
void markBannerLogged(boost::exception& handled);

}  // namespace tarnix
