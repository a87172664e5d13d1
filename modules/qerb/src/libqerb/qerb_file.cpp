/*
 * Moves bytes between memory and a POSIX descriptor held in a qerb_file_t, hiding interrupted
 * calls and partial transfers from the record layer above. The open functions fill the struct,
 * which the other functions then use. Reading reports its outcome through the state field, and
 * callers must look there to tell a short read at the end of the file from a failed one. Writing
 * and closing answer with a code instead.
 */
#include "qerb_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "qerb_report.hpp"

namespace vantor::qerb::detail {

namespace {

// One transfer of the platform layer moves at most this much.
constexpr std::uint64_t max_transfer = std::uint64_t{1} << 30;

// A negative descriptor leaves the struct untouched, so a failed open does not disturb what the
// caller had in it.
std::int32_t install(qerb_file_t& file, qerb_trace_t* trace, const char* path, int descriptor)
{
    if (descriptor < 0) {
        return QERB_ERR_FILE;
    }
    file.state = qerb_file_t::initial;
    file.trace = trace;
    file.name = path;
    file.descriptor = descriptor;
    return QERB_SUCCESS;
}

} // namespace

std::int32_t file_open_read(qerb_file_t& file, qerb_trace_t* trace, const char* path)
{
    if (path == nullptr || *path == '\0') {
        return QERB_ERR_FILE;
    }
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) {
        // A directory opens on POSIX but is no file to read.
        struct stat status {};
        if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
            // Closing the descriptor may overwrite errno, so the cause is saved first and put back
            // afterwards.
            const int saved_errno = errno == 0 ? EISDIR : errno;
            ::close(descriptor);
            errno = saved_errno;
            descriptor = -1;
        }
    }
    return install(file, trace, path, descriptor);
}

std::int32_t file_open_write(qerb_file_t& file, qerb_trace_t* trace, const char* path)
{
    if (path == nullptr || *path == '\0') {
        return QERB_ERR_FILE;
    }
    return install(file, trace, path, ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Keeps reading until maximum is reached, so one short answer from the system does not end the
// call. If the file ends after minimum was met, the state stays unchanged: with minimum 32,
// maximum 320 and 100 bytes left, the call returns 100, and the next one returns 0 and sets
// end_of_file.
std::uint64_t file_read(qerb_file_t& file, void* buffer, std::uint64_t minimum, std::uint64_t maximum)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint64_t total = 0;
    while (total < maximum) {
        const auto wanted = std::min(maximum - total, max_transfer);
        const auto got = ::read(file.descriptor, bytes + total, static_cast<std::size_t>(wanted));
        if (got < 0) {
            if (errno == EINTR) {
                // An interrupted call moved nothing, so the same range is asked for again.
                continue;
            }
            file.state = qerb_file_t::failed;
            report_error(file.trace, QERB_ERR_IO, "ReadFile(): Read I/O error from trace file: \"%s\"",
                         file.name.c_str());
            // Bytes that arrived before the error are still counted, so the caller can use the
            // whole records among them.
            return total;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(got);
    }
    if (total < minimum) {
        file.state = qerb_file_t::end_of_file;
        report_verbose(file.trace, "ReadFile(): Hit EOF on trace file: \"%s\"", file.name.c_str());
    }
    return total;
}

// Loops because write may take fewer bytes than offered. On an error, the bytes accepted by
// earlier passes are already in the file.
std::int32_t file_write(qerb_file_t& file, const void* buffer, std::uint64_t count)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::uint64_t total = 0;
    while (total < count) {
        const auto wanted = std::min(count - total, max_transfer);
        const auto put = ::write(file.descriptor, bytes + total, static_cast<std::size_t>(wanted));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return report_error(file.trace, QERB_ERR_IO, "WriteFile(): write error to trace file: \"%s\"",
                                file.name.c_str());
        }
        if (put == 0) {
            return report_error(file.trace, QERB_ERR_IO,
                                "WriteFile(): failed to write all requested bytes to trace file: \"%s\"",
                                file.name.c_str());
        }
        total += static_cast<std::uint64_t>(put);
    }
    return QERB_SUCCESS;
}

std::int32_t file_flush(qerb_file_t& file)
{
    return file.descriptor >= 0 && ::fsync(file.descriptor) == 0 ? QERB_SUCCESS : QERB_ERR_IO;
}

std::int32_t file_close(qerb_file_t& file)
{
    if (file.descriptor < 0) {
        file.state = qerb_file_t::failed;
        return QERB_ERR_IO;
    }
    const int descriptor = file.descriptor;
    // The descriptor is gone whatever close answers; retrying it could close
    // a descriptor that another thread has been given since.
    file.descriptor = -1;
    if (::close(descriptor) != 0) {
        file.state = qerb_file_t::failed;
        return QERB_ERR_IO;
    }
    file.state = qerb_file_t::closed;
    return QERB_SUCCESS;
}

// Unlike file_close, this reports no result and leaves the state alone, which suits clean-up after
// an open that failed halfway.
void file_release(qerb_file_t& file) noexcept
{
    if (file.descriptor >= 0) {
        ::close(file.descriptor);
        file.descriptor = -1;
    }
    file.name.clear();
}

std::uint64_t file_position(const qerb_file_t& file) noexcept
{
    if (file.descriptor < 0) {
        return 0;
    }
    // Seeking by zero from the current place moves nothing and returns the offset. It fails on
    // descriptors that cannot seek, such as pipes, which gives 0.
    const auto offset = ::lseek(file.descriptor, 0, SEEK_CUR);
    return offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
}

} // namespace vantor::qerb::detail
