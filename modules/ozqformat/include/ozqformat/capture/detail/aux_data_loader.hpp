#pragma once

// Where each CPU's SPE aux data lies in the data files: the chunks of the
// spe_aux frames pass one indexed, by CPU in aux-stream order, and how far
// each CPU's data has been loaded.

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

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

    data_mapping_set_t& data_files() noexcept { return *data_files_; }
    const chunks_by_cpu_t& chunks() const noexcept { return chunks_; }
    // Per CPU, the index of the next chunk to load; empty until loading starts.
    std::unordered_map<std::uint32_t, std::size_t>& cursors() noexcept { return cursors_; }

private:
    data_mapping_set_t* data_files_;
    chunks_by_cpu_t chunks_;
    std::unordered_map<std::uint32_t, std::size_t> cursors_;
};

} // namespace vantor::ozqformat::capture::detail
