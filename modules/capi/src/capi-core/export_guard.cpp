/*
 * Turns the exception being handled into a status by rethrowing it and sorting it by type. Running
 * out of memory has its own status; every other kind ends as ZQ_STATUS_UNSPECIFIED_ERROR, so the
 * log is the only place where its details survive.
 */
#include "capi-core/export_guard.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <ios>
#include <new>
#include <stdexcept>
#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"

namespace vantor::capi {

zq_status_t status_of_current_exception() noexcept
{
    // The order matters: each kind is caught before the kinds it derives
    // from. The outer handler catches what logging itself throws.
    try {
        try {
            // A bare throw needs an active exception; without one it ends the process, and no
            // handler below can stop that.
            throw;
        } catch (const std::bad_alloc&) {
            // Returns without logging, because building a message could need memory too.
            return ZQ_STATUS_OUT_OF_MEMORY;
        } catch (const codec_exception_t& failure) {
            VANTOR_LOG(error) << "Unexpected processing exception: " << failure.code() << ": " << failure.what();
        } catch (const assertion_failure_t& failure) {
            VANTOR_LOG(error) << "Assertion failure: " << failure.what() << " @ " << failure.location;
        } catch (const boost::filesystem::filesystem_error& failure) {
            // If the boost system_error handler came first, it would take this exception and the
            // two paths would be lost from the log.
            VANTOR_LOG(error) << "Unexpected filesystem exception: " << failure.code() << ": " << failure.what()
                              << ", path1=" << failure.path1() << ", path2=" << failure.path2();
        } catch (const boost::system::system_error& failure) {
            VANTOR_LOG(error) << "Unexpected system exception: " << failure.code() << ": " << failure.what();
        } catch (const std::ios_base::failure& failure) {
            VANTOR_LOG(error) << "Unexpected io exception: " << failure.code() << ": " << failure.what();
        } catch (const std::system_error& failure) {
            VANTOR_LOG(error) << "Unexpected system exception: " << failure.code() << ": " << failure.what();
        } catch (const std::runtime_error& failure) {
            // A std::logic_error such as std::out_of_range is not a runtime_error, so it falls to
            // the catch-all and leaves no log entry.
            VANTOR_LOG(error) << "Unexpected exception: " << failure.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return ZQ_STATUS_UNSPECIFIED_ERROR;
}

} // namespace vantor::capi
