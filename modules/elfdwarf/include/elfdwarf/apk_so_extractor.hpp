#pragma once

// A compressed archive member cannot be read in place: it is streamed into a
// temporary directory, processed from there, and the directory removed.

#include <cstdint>
#include <functional>

#include "core/span_utils.hpp"
#include "core/zip/zip_file.hpp"
#include "elfdwarf/image_progress.hpp"

namespace vantor::elfdwarf {

enum class apk_member_result_t {
    processed,
    skipped, // extracted to nothing
    stop,
};

inline constexpr std::size_t apk_extraction_chunk_size = 1024 * 1024;

// Extracts member `index` and hands its bytes to `process` (which returns
// false when the run must stop). Cancellation is polled between chunks. A
// member that would inflate beyond the size the archive declares for it, or
// whose declared size no deflate stream reaches from its compressed size, is
// the archive's inconsistency (zip_exception_t), found before its excess is
// written.
apk_member_result_t extract_apk_member(const zip::zip_file_t& archive, std::uint64_t index,
                                       const cancellation_callable_t& cancelled,
                                       const std::function<bool(byte_span_t)>& process);

} // namespace vantor::elfdwarf
