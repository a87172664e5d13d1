/*
 * Carries a profiling session through its two steps, collection by the configured tools and then
 * analysis of the capture. start_session posts the first step to the loop; when the last tool has
 * ended, the collection hands its outcome to async_run_analysis, which either ends the session or
 * launches the analyser. Each step is an operation owned by the job's stop handler while it runs,
 * and it refers back to the job weakly. Failures of either step end in end_session, which frees
 * the engine for the next job.
 */
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/logging/logging.hpp"
#include "zq-collect/engine/async_analyze_capture.hpp"
#include "zq-collect/engine/async_collect_data.hpp"
#include "zq-collect/error_text.hpp"
#include "zq-collect/event_loop.hpp"
#include "zq-collect/process/log_writing_event_handler.hpp"
#include "zq-collect/profiling_engine.hpp"

namespace halprof {
namespace {

using boost::system::error_code;
namespace fs = std::filesystem;

error_code generic_error(int value)
{
    return {value, boost::system::generic_category()};
}

// A step that threw (a directory or log that cannot be created, a launch
// that failed) ends with the exception's text; its error code is the one the
// exception carries where it has one.
step_outcome_t outcome_of(const std::exception& failure)
{
    // EIO is used when the exception carries no usable code. A directory refused with EACCES
    // throws a filesystem_error, which is a std::system_error, so its value 13 is kept as a
    // generic error; a code from some other category would mean nothing as an errno value and
    // stays EIO.
    error_code error = generic_error(EIO);
    if (const auto* system_error = dynamic_cast<const boost::system::system_error*>(&failure)) {
        error = system_error->code();
    } else if (const auto* std_error = dynamic_cast<const std::system_error*>(&failure)) {
        const std::error_category& category = std_error->code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            error = generic_error(std_error->code().value());
        }
    }
    // An exception can carry a code of zero, which would read as success to those who test
    // outcome.error.
    if (!error) {
        error = generic_error(EIO);
    }
    std::string text = error_text(failure);
    VANTOR_LOG(error) << text;
    return {error, -1, std::move(text)};
}

void end_session(asio_profiling_engine_t& engine, const std::shared_ptr<profiling_session_job_t>& job,
                 job_status_t status, const error_code& error)
{
    // Set before the job is ended, because end_job takes the final status from the job at that
    // moment.
    job->set_status(std::move(status));
    engine.on_session_job_ended(job, error);
}

} // namespace

void asio_profiling_engine_t::start_session(session_config_t config, start_session_completion_t handler)
{
    VANTOR_LOG(debug) << "Got start session request";
    apply_session_defaults(config);
    const auto job = start_job<profiling_session_job_t>(
        "Start: job already in progress", [&](const error_code& busy) { handler(busy); },
        [&] {
            return std::make_shared<profiling_session_job_t>(io_context_, tools_, builder_factory_, std::move(config));
        });
    // The handler has already been told that the engine is busy.
    if (job == nullptr) {
        return;
    }
    VANTOR_LOG(info) << "Starting profiling session job";
    // The client has its answer before any tool starts.
    post_to_loop(io_context_, [this, job] { async_run_collection(*this, job); });
    handler(error_code());
}

void async_run_collection(asio_profiling_engine_t& engine, const std::shared_ptr<profiling_session_job_t>& job)
{
    job->set_status({job_state_t::in_progress, "Capturing..."});
    // This temporary pointer is the operation's only owner until start() puts a second one in the
    // job's stop handler. An operation that ends during start() is simply destroyed when the call
    // returns.
    std::make_shared<async_collect_data_op_t>(engine, job)->start();
}

// The job is held weakly because its stop handler owns this operation; a strong pointer back would
// make a cycle that keeps both alive.
async_collect_data_op_t::async_collect_data_op_t(asio_profiling_engine_t& engine,
                                                 const std::shared_ptr<profiling_session_job_t>& job)
    : engine_(engine), job_(job), config_(job->description())
{}

void async_collect_data_op_t::start()
{
    const auto job = job_.lock();
    if (job == nullptr) {
        return;
    }
    tools::tool_registry_t& registry = job->tools();
    bool all_known = !config_.tool_configs.empty();
    for (const tool_config_t& tool : config_.tool_configs) {
        all_known = all_known && registry.find(tool.name) != nullptr;
    }
    // Nothing runs unless every tool is known; a session without tools
    // would otherwise never end.
    if (!all_known) {
        {
            // This path calls finish() directly, so it sets the flag that finish_if_done would
            // otherwise have set.
            const std::lock_guard lock(results_mutex_);
            finished_ = true;
        }
        finish({generic_error(EINVAL), -1, {}});
        return;
    }

    for (const tool_config_t& tool : config_.tool_configs) {
        std::unique_ptr<tools::tool_instance_handle_t> instance;
        try {
            // The completion may run before run() returns; keep_instance deals with that case. It
            // holds the operation weakly, since the operation owns the instance that will call it.
            instance = registry.find(tool.name)->run(
                config_, tool, [weak = weak_from_this(), name = tool.name](error_code error, std::int32_t exit_code) {
                    if (const auto self = weak.lock()) {
                        self->on_tool_finished(name, {error, exit_code, {}});
                    }
                });
        } catch (const std::exception& failure) {
            // A failed launch counts as that tool's result, and the remaining tools are still
            // started.
            on_tool_finished(tool.name, outcome_of(failure));
            continue;
        }
        keep_instance(tool.name, std::move(instance));
    }
    {
        // Until this is set, finish_if_done refuses to end the collection. Otherwise a first tool
        // that ended at once would leave no instances and start the analysis before the second
        // tool was launched.
        const std::lock_guard lock(results_mutex_);
        all_started_ = true;
    }
    // A collection that has already ended (every launch failed) has nothing
    // left to stop.
    if (!finish_if_done()) {
        // From here on the handler's shared pointer is what keeps the operation alive; the tools'
        // completions hold only weak ones.
        job->set_stop_handler([self = shared_from_this()](bool force) { self->stop(force); });
    }
}

void async_collect_data_op_t::keep_instance(const std::string& name,
                                            std::unique_ptr<tools::tool_instance_handle_t> instance)
{
    std::unique_ptr<tools::tool_instance_handle_t> unneeded;
    {
        // Held across both the check and the insertion, so a result cannot slip in between. Where
        // both mutexes are needed, results_mutex_ is taken first; finish_if_done follows the same
        // order.
        const std::lock_guard results_lock(results_mutex_);
        if (results_.contains(name)) {
            // The tool has ended already (its launch failed).
            unneeded = std::move(instance);
        } else {
            const std::lock_guard instances_lock(instances_mutex_);
            const auto [where, inserted] = instances_.try_emplace(name, std::move(instance));
            // try_emplace leaves its argument untouched when the name is taken, so the instance is
            // still here to be released, outside the locks.
            if (!inserted) {
                unneeded = std::move(instance);
            }
        }
    }
}

void async_collect_data_op_t::on_tool_finished(const std::string& name, step_outcome_t outcome)
{
    {
        // The result is recorded before the instance is removed. In the opposite order
        // keep_instance could find no result, store an instance that has already ended, and the
        // collection would wait for it for good. A second result for the same name is ignored.
        const std::lock_guard lock(results_mutex_);
        results_.try_emplace(name, std::move(outcome));
    }
    // Destroyed from inside its own completion, which the process layer
    // allows: its handle has made its last call.
    std::unique_ptr<tools::tool_instance_handle_t> finished;
    {
        const std::lock_guard lock(instances_mutex_);
        if (const auto found = instances_.find(name); found != instances_.end()) {
            finished = std::move(found->second);
            instances_.erase(found);
        }
    }
    finished.reset();
    finish_if_done();
}

// Returns true when the collection is over, whether this call or an earlier one ended it. The flag
// is set under the lock, so only one caller goes on to finish(), which runs after the locks are
// released.
bool async_collect_data_op_t::finish_if_done()
{
    step_outcome_t outcome;
    {
        const std::lock_guard results_lock(results_mutex_);
        if (finished_) {
            return true;
        }
        if (!all_started_) {
            return false;
        }
        {
            const std::lock_guard instances_lock(instances_mutex_);
            if (!instances_.empty()) {
                return false;
            }
        }
        finished_ = true;
        // One outcome stands for the whole collection: the last entry in the order of results_,
        // which need not be the tool that ended last.
        if (!results_.empty()) {
            outcome = results_.rbegin()->second;
        }
    }
    finish(std::move(outcome));
    return true;
}

void async_collect_data_op_t::finish(step_outcome_t outcome)
{
    const auto job = job_.lock();
    if (job == nullptr) {
        return;
    }
    // Drops the handler's reference to this operation. The caller still holds one, so the members
    // used below remain valid.
    job->clear_stop_handler();
    async_run_analysis(engine_, job, outcome);
}

void async_collect_data_op_t::stop(bool force)
{
    VANTOR_LOG(debug) << "Got a request to stop executing tools during data collection";
    const std::lock_guard lock(instances_mutex_);
    for (const auto& [name, instance] : instances_) {
        // This runs with the job's stop mutex held, so the requests are left to the loop. The name
        // is posted instead of a pointer because the tool may have ended by then, in which case
        // request_exit finds nothing and does nothing.
        post_to_loop(engine_.io_context(), [weak = weak_from_this(), name, force] {
            if (const auto self = weak.lock()) {
                self->request_exit(name, force);
            }
        });
    }
}

void async_collect_data_op_t::request_exit(const std::string& name, bool force)
{
    const std::lock_guard lock(instances_mutex_);
    if (const auto found = instances_.find(name); found != instances_.end()) {
        found->second->request_exit(force);
    }
}

void async_run_analysis(asio_profiling_engine_t& engine, const std::shared_ptr<profiling_session_job_t>& job,
                        const step_outcome_t& outcome)
{
    // Checked before the exit code: steps that fail with an error carry -1 there, which would
    // otherwise be reported as the code of a capture process.
    if (outcome.error) {
        end_session(engine, job, {job_state_t::ended_error, outcome.failure_message()}, outcome.error);
        return;
    }
    if (outcome.exit_code != 0) {
        end_session(
            engine, job,
            {job_state_t::ended_error, "The capture process ended with code: " + std::to_string(outcome.exit_code)},
            generic_error(EIO));
        return;
    }
    job->set_status({job_state_t::in_progress, "Analyzing..."});
    std::make_shared<async_analyze_capture_op_t>(engine, job)->start();
}

async_analyze_capture_op_t::async_analyze_capture_op_t(asio_profiling_engine_t& engine,
                                                       const std::shared_ptr<profiling_session_job_t>& job)
    : engine_(engine), job_(job), config_(job->description())
{}

async_analyze_capture_op_t::~async_analyze_capture_op_t() = default;

void async_analyze_capture_op_t::start()
{
    const auto job = job_.lock();
    if (job == nullptr) {
        return;
    }
    const fs::path analyser = fs::path(config_.binaries_directory.value_or("")) / "zq-analyze";
    std::error_code status_error;
    // The overload with an error code gives false for a path that cannot be examined, so such a
    // path ends as ENOENT like a missing analyser, instead of throwing out of the loop's handler.
    if (!fs::is_regular_file(analyser, status_error)) {
        on_analysis_done({generic_error(ENOENT), -1, {}});
        return;
    }
    const fs::path output(config_.output_directory.value_or(""));
    try {
        fs::create_directories(output / "analyze");
        // The log's directory has to exist before the handler for the log is made; a failure of
        // any of these steps ends the session with the exception's text.
        log_handler_ = std::make_unique<log_writing_event_handler_t>(output / "analyze" / "analysis.log");
        fs::create_directories(output / "output");
    } catch (const std::exception& failure) {
        on_analysis_done(outcome_of(failure));
        return;
    }
    // Installed before the launch, so that even a process that ends at once finds it.
    log_handler_->set_completion([weak = weak_from_this()](error_code error, std::int32_t exit_code) {
        if (const auto self = weak.lock()) {
            self->on_analysis_done({error, exit_code, {}});
        }
    });

    const auto builder = job->builder_factory().create_builder();
    builder->set_executable(analyser.string())
        .add_option("-o", (output / "output").string())
        .add_argument("--collect-images")
        .add_argument("--all-images")
        .add_argument("--ukat-export")
        .add_option("--group-by", "none")
        .add_argument("--include-empty-columns")
        .add_argument("--annotate-source")
        .add_argument("--disassemble")
        .add_argument((output / "capture.ozq").string());
    // Passed only when the session attached to a running process; a launched workload has no
    // process id in the configuration.
    if (const auto* attach = std::get_if<attach_workload_t>(&config_.workload)) {
        builder->add_option("--pid", std::to_string(attach->process_id));
    }
    try {
        process_ = builder->launch(*log_handler_);
    } catch (const std::exception& failure) {
        on_analysis_done(outcome_of(failure));
        return;
    }
    // If the completion has already run, the stop handler has been cleared, and installing one now
    // would keep the operation alive with nothing left to clear it.
    if (!finished_) {
        job->set_stop_handler([self = shared_from_this()](bool force) { self->stop(force); });
    }
}

void async_analyze_capture_op_t::on_analysis_done(const step_outcome_t& outcome)
{
    // The first call decides the outcome and later ones are dropped, so the session is ended once.
    if (std::exchange(finished_, true)) {
        return;
    }
    const auto job = job_.lock();
    if (job == nullptr) {
        return;
    }
    job->clear_stop_handler();
    if (outcome.error) {
        end_session(engine_, job, {job_state_t::ended_error, outcome.failure_message()}, outcome.error);
    } else if (outcome.exit_code != 0) {
        end_session(
            engine_, job,
            {job_state_t::ended_error, "Analysis process ended with code: " + std::to_string(outcome.exit_code)},
            generic_error(EIO));
    } else {
        // Reached only with no error and an exit code of 0.
        end_session(engine_, job, {job_state_t::ended_ok, "Done"}, error_code());
    }
}

void async_analyze_capture_op_t::stop(bool force)
{
    VANTOR_LOG(debug) << "Got a request to stop analysis";
    // No process exists when the launch has not succeeded.
    if (process_ != nullptr) {
        process_->request_exit(force);
    }
}

} // namespace halprof
