#pragma once

// The compressed side of a trace file: one coder (inflate/deflate or .xz)
// and the stream buffer between it and the file.

#include <cstdint>
#include <memory>

#include <lzma.h>
#define ZLIB_CONST
#include <zlib.h>

#include "qerb/libqerb/qerb_trace.hpp"

namespace vantor::qerb {

struct qerb_stream_t {
    lzma_stream lzma = LZMA_STREAM_INIT;
    z_stream zlib = {};
    enum coder_t : std::uint8_t { none, inflate, deflate, xz };
    coder_t coder = none;  // the live coder, until it is ended
    bool finished = false; // a writer's coder reported the end of its stream
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint64_t buffer_size = 0;
};

namespace detail {

// Ends the live coder once; frees nothing else.
void end_coder(qerb_stream_t& stream) noexcept;

inline bool is_compressed(std::uint64_t mode_flags) noexcept
{
    return (mode_flags & qerb_mode_compressed) != 0;
}
inline bool is_zlib(std::uint64_t mode_flags) noexcept
{
    return is_compressed(mode_flags) && (mode_flags & qerb_mode_zlib) != 0;
}

// The .xz decoder refuses streams that need more memory than this: the
// writer's 128 MiB dictionary fits with room to spare, and a header cannot
// make the reader allocate gigabytes.
inline constexpr std::uint64_t lzma_decoder_memory_limit = std::uint64_t{256} << 20;

// The .xz encoder's filter: LZMA2 with the trace writer's tuning.
inline constexpr std::uint32_t lzma_dictionary_size = std::uint32_t{128} << 20;

} // namespace detail
} // namespace vantor::qerb
