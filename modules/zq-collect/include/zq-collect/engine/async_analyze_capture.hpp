#pragma once

#include <memory>

#include "zq-collect/engine/async_collect_data.hpp"
#include "zq-collect/engine/jobs.hpp"
#include "zq-collect/process/process.hpp"
#include "zq-collect/session_config.hpp"

namespace halprof {

class asio_profiling_engine_t;
class log_writing_event_handler_t;

// The collection has ended with `outcome`: the session ends in error (the
// tools' error, or "The capture process ended with code: N"), or goes to
// "Analyzing..." and the analyser runs.
void async_run_analysis(asio_profiling_engine_t& engine, const std::shared_ptr<profiling_session_job_t>& job,
                        const step_outcome_t& outcome);

// The analysis step: runs <binaries directory>/zq-analyze on the capture,
// its output going to <output>/analyze/analysis.log, and ends the session
// with "Done" or the analyser's failure. A directory or log that cannot be
// created ends the session with the error's text. The job owns the running
// step through its stop handler. Runs on the event loop.
class async_analyze_capture_op_t final : public std::enable_shared_from_this<async_analyze_capture_op_t> {
public:
    async_analyze_capture_op_t(asio_profiling_engine_t& engine, const std::shared_ptr<profiling_session_job_t>& job);
    ~async_analyze_capture_op_t();

    void start();

private:
    void on_analysis_done(const step_outcome_t& outcome);
    void stop(bool force);

    asio_profiling_engine_t& engine_;
    const std::weak_ptr<profiling_session_job_t> job_;
    const session_config_t config_;
    bool finished_ = false;
    // The process goes before its event handler: once the handle is gone no
    // event reaches the handler.
    std::unique_ptr<log_writing_event_handler_t> log_handler_;
    std::unique_ptr<process::process_handle_t> process_;
};

} // namespace halprof
