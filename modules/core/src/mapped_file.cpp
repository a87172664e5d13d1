/*
 * Maps a regular file read-only and hands out its bytes as a span. The constructor retries
 * map_once with a pause between attempts and turns the last failure into one
 * std::ios_base::failure. An empty file counts as success without a mapping: empty_ is set and
 * mapping_ stays null. The pages are unmapped when the last shared_ptr to the mapping goes, so
 * spans must not outlive it.
 */
#include "core/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/assertion_failure.hpp"

namespace vantor {

// Owns one mmap result. Copying is deleted because a second owner would unmap the same pages
// again.
struct mapped_file_t::mapping_t {
    void* address;
    std::size_t size;

    mapping_t(void* at, std::size_t length) : address(at), size(length) {}
    mapping_t(const mapping_t&) = delete;
    mapping_t& operator=(const mapping_t&) = delete;
    ~mapping_t() { ::munmap(address, size); }
};

namespace {

struct mapping_failure_t : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Call this right after the failing system call, before anything else can overwrite errno.
[[noreturn]] void fail_with_errno(const char* what)
{
    throw mapping_failure_t(std::string(what) + ": " + std::strerror(errno));
}

// Closes the descriptor on every way out of map_once, exceptions included. The mapping stays
// usable, since mmap does not need the descriptor afterwards.
class file_descriptor_t {
public:
    explicit file_descriptor_t(int fd) : fd_(fd) {}
    file_descriptor_t(const file_descriptor_t&) = delete;
    file_descriptor_t& operator=(const file_descriptor_t&) = delete;
    ~file_descriptor_t()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

} // namespace

// One attempt: the mapping, or null for an empty regular file.
std::shared_ptr<const mapped_file_t::mapping_t> mapped_file_t::map_once(const std::filesystem::path& path)
{
    // Non-blocking so that a FIFO or device named by mistake cannot hang us.
    const file_descriptor_t file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        fail_with_errno("failed opening file");
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        fail_with_errno("failed querying file size");
    }
    // mmap refuses a length of zero, so an empty file is reported as null. The type is tested too,
    // because FIFOs and devices commonly report size 0 as well.
    if (S_ISREG(status.st_mode) && status.st_size == 0) {
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        throw mapping_failure_t("failed mapping file: not a regular file");
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* const address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0);
    if (address == MAP_FAILED) {
        fail_with_errno("failed mapping file");
    }
    return std::make_shared<const mapping_t>(address, size);
}

void sleep_for_pause(std::chrono::milliseconds pause)
{
    std::this_thread::sleep_for(pause);
}

namespace {

// The whole pages that hold the bytes, as madvise takes them.
struct page_range_t {
    void* begin = nullptr;
    std::size_t length = 0;
};

page_range_t page_range(byte_span_t bytes) noexcept
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start must be page-aligned, and the mask works because page sizes are powers of two.
    // With 4096-byte pages, 100 bytes at 0x5010 give begin 0x5000 and length 116; the kernel
    // rounds the length up itself.
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
    return {reinterpret_cast<void*>(begin), end - begin};
}

} // namespace

void prefetch_pages(byte_span_t bytes) noexcept
{
    if (bytes.empty()) {
        return;
    }
    const page_range_t pages = page_range(bytes);
    // Only a hint: a refusal costs nothing but speed.
    (void)::posix_madvise(pages.begin, pages.length, POSIX_MADV_WILLNEED);
}

// Unlike prefetch_pages, which only asks for read-ahead, this has the pages populated before
// madvise returns, so it can block on disk reads.
void map_pages_in(byte_span_t bytes) noexcept
{
#ifdef MADV_POPULATE_READ
    if (bytes.empty()) {
        return;
    }
    const page_range_t pages = page_range(bytes);
    // Only a hint as well: older kernels refuse it, and the pages then fault
    // in as they are read.
    (void)::madvise(pages.begin, pages.length, MADV_POPULATE_READ);
#else
    (void)bytes;
#endif
}

mapped_file_t::mapped_file_t(const std::filesystem::path& path, const source_location_t& caller, pause_function_t pause)
{
    const std::filesystem::path system_path = to_extended_length_path(path);
    for (int attempt = 1;; ++attempt) {
        try {
            mapping_ = map_once(system_path);
            empty_ = mapping_ == nullptr;
            return;
        } catch (const std::exception& failure) {
            // Any std::exception is retried, even for a missing file. The last attempt throws
            // without pausing, so three attempts would mean two pauses.
            if (attempt == mapping_attempts) {
                std::ostringstream message;
                message << "Failed to mmap file " << path.string() << " after " << mapping_attempts
                        << " attempts due to " << failure.what() << " @ " << caller;
                throw std::ios_base::failure(message.str(), std::io_errc::stream);
            }
        }
        pause(mapping_retry_pause);
    }
}

byte_span_t mapped_file_t::span() const
{
    // Tested first, because an empty file has a null mapping_ too and would otherwise trip the
    // assertion.
    if (empty_) {
        return {};
    }
    VANTOR_ASSERT_MSG(mapping_ != nullptr, "mmap.is_open()");
    return {static_cast<const std::uint8_t*>(mapping_->address), mapping_->size};
}

// Unlike span(), data() and size() do not assert: without a mapping they give null and 0, which
// prefetch() passes on as an empty span.
const std::uint8_t* mapped_file_t::data() const noexcept
{
    return mapping_ ? static_cast<const std::uint8_t*>(mapping_->address) : nullptr;
}

std::size_t mapped_file_t::size() const noexcept
{
    return mapping_ ? mapping_->size : 0;
}

void mapped_file_t::prefetch() const noexcept
{
    prefetch_pages({data(), size()});
}

} // namespace vantor
