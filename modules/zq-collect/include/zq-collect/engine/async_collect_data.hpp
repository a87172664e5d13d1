#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zq-collect/engine/jobs.hpp"
#include "zq-collect/session_config.hpp"
#include "zq-collect/tools/tool.hpp"

namespace halprof {

class asio_profiling_engine_t;

// How a step of a profiling session ended: a tool's run, or the analysis.
struct step_outcome_t {
    boost::system::error_code error;
    std::int32_t exit_code = 0;
    // What the session reports for a failure that an error code's message
    // does not tell (an exception's text); empty: the error's message.
    std::string failure_text;

    std::string failure_message() const { return failure_text.empty() ? error.message() : failure_text; }
};

// The first step of a session, on the event loop: the job goes to
// "Capturing..." and every configured tool runs.
void async_run_collection(asio_profiling_engine_t& engine, const std::shared_ptr<profiling_session_job_t>& job);

// The capture step: runs every tool of the session and waits until all of
// them have ended, then hands the result of the tool whose name sorts last
// to the analysis step. A tool that cannot be launched ends at once with its
// error. The job owns the running step through its stop handler; the tools'
// completions reach it through weak references. Runs on the event loop.
class async_collect_data_op_t final : public std::enable_shared_from_this<async_collect_data_op_t> {
public:
    async_collect_data_op_t(asio_profiling_engine_t& engine, const std::shared_ptr<profiling_session_job_t>& job);

    void start();

private:
    void keep_instance(const std::string& name, std::unique_ptr<tools::tool_instance_handle_t> instance);
    void on_tool_finished(const std::string& name, step_outcome_t outcome);
    // Once every tool has started and none runs, hands the result on (once).
    // True when the collection has finished.
    bool finish_if_done();
    void finish(step_outcome_t outcome);
    void stop(bool force);
    void request_exit(const std::string& name, bool force);

    asio_profiling_engine_t& engine_;
    const std::weak_ptr<profiling_session_job_t> job_;
    const session_config_t config_;

    // Taken before instances_mutex_ when both are held.
    std::mutex results_mutex_;
    std::map<std::string, step_outcome_t> results_;
    bool all_started_ = false;
    bool finished_ = false;

    std::mutex instances_mutex_;
    std::map<std::string, std::unique_ptr<tools::tool_instance_handle_t>> instances_;
};

} // namespace halprof
