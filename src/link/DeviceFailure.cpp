/*
 * Turns whatever exception is in flight on a device thread into a QVDeviceException.
 * rethrowAsDeviceException sorts the current exception by type, and endDeviceThread logs the
 * resulting banner before passing the same exception on.
 */
#include "link/DeviceFailure.h"

#include "core/LogSubject.h"
#include "core/QVException.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace tarnix {

namespace {

void copyThrowLocation(const boost::exception& from, QVDeviceException& to) {
    if (const char* const* function = boost::get_error_info<boost::throw_function>(from))
        to << boost::throw_function(*function);
    if (const char* const* file = boost::get_error_info<boost::throw_file>(from)) to << boost::throw_file(*file);
    if (const int* line = boost::get_error_info<boost::throw_line>(from)) to << boost::throw_line(*line);
}

}  // namespace

void rethrowAsDeviceException() {
    try {
        // Must run inside a catch handler: with no exception in flight, a bare throw calls
        // std::terminate.
        throw;
    } catch (const QVDeviceException&) {
        throw;
    } catch (const std::exception& e) {
        QVDeviceException converted(e.what());
        // Only exceptions that also derive from boost::exception carry a throw location; a plain
        // std::exception converts with its message alone.
        if (const auto* located = dynamic_cast<const boost::exception*>(&e)) copyThrowLocation(*located, converted);
        // Without a new location: the original one stays in the diagnostics.
        boost::throw_exception(converted);
    } catch (...) {
        QV_THROW(QVDeviceException("Unknown exception on the device thread."));
    }
}

void endDeviceThread() {
    try {
        rethrowAsDeviceException();
    } catch (QVDeviceException& failure) {
        // The banner is logged for the very object that the bare throw below passes on.
        logBannerHere(failure);
        throw;
    }
}

}  // namespace tarnix
