#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/extended_length_path.hpp"
#include "core/source_location.hpp"
#include "core/span_utils.hpp"

namespace vantor {

// Files that were just written may still be held by another process for a
// moment (on Windows), so mapping is retried before it fails.
inline constexpr int mapping_attempts = 5;
inline constexpr std::chrono::milliseconds mapping_retry_pause{200};

// How the pause between attempts is taken; tests pass one that does not sleep.
using pause_function_t = void (*)(std::chrono::milliseconds);
void sleep_for_pause(std::chrono::milliseconds pause);

// Asks the system to read these pages ahead of their use.
void prefetch_pages(byte_span_t bytes) noexcept;

// Maps these pages of a file mapping in one call, before several threads
// read them: faulting them in page by page costs more, and the threads'
// faults wait on one another.
void map_pages_in(byte_span_t bytes) noexcept;

// A read-only mapping of a whole file. Copies share the mapping, which goes
// away with the last copy. An empty regular file cannot be mapped: it gives
// an object without a mapping and the empty span.
class mapped_file_t {
public:
    explicit mapped_file_t(const std::filesystem::path& path,
                           const source_location_t& caller = source_location_t::current(),
                           pause_function_t pause = &sleep_for_pause);

    // The mapped bytes; the empty span (null, 0) for an empty file.
    byte_span_t span() const;

    bool is_open() const noexcept { return mapping_ != nullptr; }
    bool empty() const noexcept { return empty_; }
    const std::uint8_t* data() const noexcept;
    std::size_t size() const noexcept;

    // Prefetches the whole mapping, for users that walk all of it.
    void prefetch() const noexcept;

private:
    struct mapping_t;
    static std::shared_ptr<const mapping_t> map_once(const std::filesystem::path& path);

    std::shared_ptr<const mapping_t> mapping_;
    bool empty_ = false;
};

} // namespace vantor
