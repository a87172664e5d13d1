/*
 * Builds a job's short name and its longer, multi-line label from the submission id and the
 * handles that matter for its graphics API. A handle the job lacks is left out, so submission 7
 * alone gives "S: 7" and "Submission: 7".
 */
#include "analysis/cam/gpu_job_labels.hpp"

#include "data-source/perfetto/renderstages/format_handle.hpp"

namespace vantor::analysis::cam {

using ::vantor::ds::perfetto::renderstages::format_cam_handle;

std::uint32_t render_pass_numbering_t::number(std::uint64_t render_pass_handle)
{
    // The size is read before the insertion, so the first handle gets 0 and the next new one 1,
    // while a known handle keeps its number.
    return numbers_.try_emplace(render_pass_handle, static_cast<std::uint32_t>(numbers_.size())).first->second;
}

gpu_job_texts_t build_gpu_job_texts(const hw_event_record_t& job, graphics_api_t api,
                                    render_pass_numbering_t& render_passes)
{
    const std::string submission = std::to_string(job.submission_id);
    gpu_job_texts_t texts{"S: " + submission, "Submission: " + submission};
    switch (api) {
    case graphics_api_t::opengl:
        if (job.render_target_handle) {
            const std::string target = std::to_string(*job.render_target_handle);
            texts.name += " FBO: " + target;
            texts.label += "\nFBO: " + target;
        }
        break;
    case graphics_api_t::vulkan:
        if (job.render_pass_handle) {
            const std::uint32_t number = render_passes.number(*job.render_pass_handle);
            // The name holds the small number; only the label also shows the full handle.
            texts.name += " RP: " + format_cam_handle(number);
            texts.label +=
                "\nRender Pass " + std::to_string(number) + ": " + format_cam_handle(*job.render_pass_handle);
        }
        break;
    // OpenCL details go into the label alone, so the name stays at the submission.
    case graphics_api_t::opencl:
        if (job.render_target_handle) {
            texts.label += "\nCL Device ID: " + format_cam_handle(*job.render_target_handle);
        }
        if (job.command_buffer_handle) {
            texts.label += "\nCL Command Queue: " + format_cam_handle(*job.command_buffer_handle);
        }
        break;
    default:
        break;
    }
    return texts;
}

} // namespace vantor::analysis::cam
