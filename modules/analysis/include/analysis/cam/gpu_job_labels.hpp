#pragma once

// The short name and the label text of a GPU render-stage job drawn from its
// own fields: the submission and the handle that matters for the graphics
// API of its context.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "analysis/cam/hw_records.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::cam {

// Render passes of one CAM stream numbered 0, 1, 2, ... as their handles are
// first seen.
class render_pass_numbering_t {
public:
    std::uint32_t number(std::uint64_t render_pass_handle);

private:
    input_map_t<std::uint64_t, std::uint32_t> numbers_;
};

struct gpu_job_texts_t {
    std::string name;
    std::string label;
};

// A Vulkan job's render pass is numbered here when first seen.
gpu_job_texts_t build_gpu_job_texts(const hw_event_record_t& job, graphics_api_t api,
                                    render_pass_numbering_t& render_passes);

} // namespace vantor::analysis::cam
