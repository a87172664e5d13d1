#include <db/page_prefetch.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace vantor::db {

void prefetch_pages(std::span<const std::uint8_t> mapped) noexcept
{
    if (mapped.empty()) {
        return;
    }
    // madvise needs a page-aligned start; mappings are, but be exact anyway.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(mapped.data()) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(mapped.data()) + mapped.size();
    (void)::posix_madvise(reinterpret_cast<void *>(start), end - start, POSIX_MADV_WILLNEED);
}

} // namespace vantor::db
