/*
 * Runs the perf tool's platform probe as the engine's current job and answers the caller's
 * handler. The job is registered first, then the tool is launched, and its completion ends the job
 * before it replies. A refused start, a missing tool and a failed launch are each answered on
 * their own path.
 */
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/logging/logging.hpp"
#include "zq-collect/error_text.hpp"
#include "zq-collect/profiling_engine.hpp"

namespace halprof {

using boost::system::error_code;

void asio_profiling_engine_t::probe_platform(tools::probe_completion_t handler)
{
    VANTOR_LOG(debug) << "Got platform probe request";
    tools::tool_t* tool = nullptr;
    const auto job = start_job<probe_platform_job_t>(
        "Probe: job already in progress",
        [&](const error_code& busy) { handler(busy, tools::platform_probe_result_t{}); },
        [&]() -> std::shared_ptr<probe_platform_job_t> {
            // Looked up inside the factory, so a missing tool is answered with ENOENT and no job
            // is created.
            tool = tools_.find("perf");
            if (tool == nullptr) {
                VANTOR_LOG(error) << "Platform probe failed because the perf tool was not available.";
                handler(error_code(ENOENT, boost::system::generic_category()), tools::platform_probe_result_t{});
                return nullptr;
            }
            return std::make_shared<probe_platform_job_t>();
        });
    // The handler has already been called by one of the lambdas above.
    if (job == nullptr) {
        return;
    }
    VANTOR_LOG(debug) << "Starting platform probe job";

    // Shared with the tool's completion, so that a launch that throws (and
    // drops the completion unrun) can still be answered.
    const auto reply = std::make_shared<tools::probe_completion_t>(std::move(handler));
    // Weak, so that the tool's completion does not keep the job alive while the job holds the
    // tool's instance.
    const std::weak_ptr<probe_platform_job_t> weak_job = job;
    std::unique_ptr<tools::tool_instance_handle_t> instance;
    try {
        instance =
            tool->probe_platform([this, weak_job, reply](error_code error, tools::platform_probe_result_t result) {
                // The job owns this completion: a job already gone has taken the
                // engine with it.
                const auto ended = weak_job.lock();
                if (ended == nullptr) {
                    return;
                }
                VANTOR_LOG(debug) << "Probe check job complete";
                end_job(ended);
                (*reply)(error, std::move(result));
            });
    } catch (const std::exception& failure) {
        const std::string text = error_text(failure);
        VANTOR_LOG(error) << text;
        // Ended before the reply, so a handler that starts another job does not find this one in
        // the way.
        end_job(job);
        if (*reply) {
            tools::platform_probe_result_t failed;
            // A failed launch is reported inside the result, with a success code beside it;
            // callers have to look at errors too.
            failed.errors.push_back(text);
            (*reply)(error_code(), std::move(failed));
        }
        return;
    }
    job->set_instance(std::move(instance));
}

} // namespace halprof
