#pragma once

// Where each CPU's SPE aux data lies in the data files: the chunks of the
// spe_aux frames pass one indexed, by CPU in aux-stream order, and how far
// each CPU's data has been loaded. Bytes are handed out in place, as views
// into the mapped data files.

#include <cstdint>
#include <map>
#include <vector>

#include "core/span_utils.hpp"
#include "core/types/input_hash.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/state/frame_index.hpp"

namespace vantor::ozqformat::capture::detail {

class aux_data_loader_t {
public:
    using chunks_by_cpu_t = std::map<std::uint32_t, std::vector<state::aux_chunk_entry_t>>;

    aux_data_loader_t(data_mapping_set_t& data_files, chunks_by_cpu_t chunks) noexcept
        : data_files_(&data_files), chunks_(std::move(chunks))
    {}
    aux_data_loader_t(aux_data_loader_t&&) noexcept = default;
    aux_data_loader_t& operator=(aux_data_loader_t&&) noexcept = default;

    // The spans that hold [offset, offset + length) of the CPU's aux stream,
    // as far as its chunks cover it from offset on: a gap in the chunks ends
    // the result. A CPU's ranges are loaded in increasing order (broken
    // invariant "last_offset <= offset"), so each chunk is passed once.
    std::vector<byte_span_t> load(std::uint32_t cpu, std::uint64_t offset, std::uint64_t length);

    const chunks_by_cpu_t& chunks() const noexcept { return chunks_; }

private:
    struct cursor_t {
        std::size_t next_chunk = 0;
        std::uint64_t last_offset = 0;
    };

    data_mapping_set_t* data_files_;
    chunks_by_cpu_t chunks_;
    input_map_t<std::uint32_t, cursor_t> cursors_;
};

} // namespace vantor::ozqformat::capture::detail
