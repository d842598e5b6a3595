/*
 * Turns an exception (the one being handled, or one captured in a boost::exception_ptr) into text
 * and logs it as a three-record error banner. A boost::exception can carry a BannerLogged mark, so
 * that once logBannerHere has logged and marked it, the other banner functions skip it. Exceptions
 * not derived from boost::exception cannot carry the mark, so they are logged each time.
 */
#include "core/QVException.h"

#include "core/LogSubject.h"
#include "core/Logging.h"

namespace tarnix {

const char* const kErrorBannerStars = "**********************************************";

namespace {

// Marks an exception whose banner was logged where it was handled first.
using BannerLogged = boost::error_info<struct BannerLoggedTag, bool>;

bool bannerLogged(const boost::exception_ptr& captured) {
    try {
        boost::rethrow_exception(captured);
    } catch (const boost::exception& e) {
        return boost::get_error_info<BannerLogged>(e) != nullptr;
    } catch (...) {
        return false;
    }
}

// Must run inside a catch handler: the bare throw with no current exception would call
// std::terminate, which is why logCurrentExceptionBanner checks std::current_exception first.
bool currentBannerLogged() {
    try {
        throw;
    } catch (const boost::exception& e) {
        return boost::get_error_info<BannerLogged>(e) != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace

QVException::QVException(QV_STATUS status)
    : message_("QVException with status code: " + std::to_string(static_cast<unsigned long>(status.code()))) {}

// The boost::exception case comes first because an exception may derive from both types, and
// boost's diagnostic text is the fuller one.
std::string describeCurrentException() {
    if (!std::current_exception()) return "<empty>";
    try {
        throw;
    } catch (const boost::exception& e) {
        return boost::diagnostic_information(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return boost::current_exception_diagnostic_information();
    }
}

// Rethrows so that the same catch chain in describeCurrentException does the describing.
std::string describeException(const boost::exception_ptr& captured) {
    if (!captured) return "<empty>";
    try {
        boost::rethrow_exception(captured);
    } catch (...) {
        return describeCurrentException();
    }
}

void logErrorBanner(const std::string& description) {
    QVLOG(logging::error) << kErrorBannerStars;
    QVLOG(logging::error) << "Error: " << description;
    QVLOG(logging::error) << kErrorBannerStars;
}

// A null pointer is not checked for a mark and still logs a banner reading "Error: <empty>".
void logErrorBanner(const boost::exception_ptr& captured) {
    if (captured && bannerLogged(captured)) return;
    logErrorBanner(describeException(captured));
}

void logCurrentExceptionBanner() {
    if (std::current_exception() && currentBannerLogged()) return;
    logErrorBanner(describeCurrentException());
}

void logBannerHere(boost::exception& handled) {
    if (boost::get_error_info<BannerLogged>(handled)) return;
    logErrorBanner(boost::diagnostic_information(handled));
    markBannerLogged(handled);
}

void markBannerLogged(boost::exception& handled) { handled << BannerLogged(true); }

}  // namespace tarnix
