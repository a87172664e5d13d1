#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/logging/logging.hpp"
#include "zq-collect/error_text.hpp"
#include "zq-collect/event_loop.hpp"
#include "zq-collect/profiling_engine.hpp"

namespace halprof {
namespace {

using boost::system::error_code;
using tools::tool_readiness_t;

// A running readiness check: one tool after the other, in the order of the
// configuration. Its job owns it; the tools' completions and its pool steps
// reach it through weak references. Its steps never overlap, but they may
// run on the event loop or on a pool thread (after an unknown tool), and a
// tool launched from a pool thread may complete on the loop before its
// launch has returned: the mutex keeps the check's state, and `checked_`
// tells a late launch that its tool has already answered.
class async_check_tools_op_t final : public std::enable_shared_from_this<async_check_tools_op_t> {
public:
    async_check_tools_op_t(asio_profiling_engine_t& engine, const std::shared_ptr<check_readiness_job_t>& job,
                           session_config_t config, readiness_completion_t handler)
        : engine_(engine), job_(job), config_(std::move(config)), handler_(std::move(handler))
    {}

    // Checks the next tool, or completes the check when none is left.
    void check_next_tool()
    {
        std::unique_lock lock(mutex_);
        if (next_tool_ == config_.tool_configs.size()) {
            tools::readiness_result_t result{tools::overall_readiness_status(results_), results_};
            lock.unlock();
            finish(std::move(result));
            return;
        }
        const tool_config_t& tool_config = config_.tool_configs[next_tool_];
        const std::size_t count_after = ++next_tool_;
        tools::tool_t* const tool = engine_.tools().find(tool_config.name);
        if (tool == nullptr) {
            tool_readiness_t unknown{tool_config.name, 0, {}};
            unknown.add_error("Unrecognised tool: " + tool_config.name);
            results_.push_back(std::move(unknown));
            checked_ = count_after;
            lock.unlock();
            engine_.post_to_pool([weak = weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->check_next_tool();
                }
            });
            return;
        }
        lock.unlock();

        std::unique_ptr<tools::tool_instance_handle_t> instance;
        try {
            instance = tool->check_readiness(config_, tool_config,
                                             [weak = weak_from_this(), count_after](tool_readiness_t readiness) {
                                                 if (const auto self = weak.lock()) {
                                                     self->on_tool_checked(count_after, std::move(readiness));
                                                 }
                                             });
        } catch (const std::exception& failure) {
            const std::string text = error_text(failure);
            VANTOR_LOG(error) << text;
            tool_readiness_t failed{tool_config.name, 0, {}};
            failed.add_error(text);
            on_tool_checked(count_after, std::move(failed));
            return;
        }
        lock.lock();
        if (checked_ < count_after) {
            dispose_of(std::exchange(instance_, std::move(instance)));
        } else {
            dispose_of(std::move(instance));
        }
    }

private:
    void on_tool_checked(std::size_t count_after, tool_readiness_t readiness)
    {
        {
            const std::lock_guard lock(mutex_);
            results_.push_back(std::move(readiness));
            checked_ = count_after;
            dispose_of(std::move(instance_));
        }
        check_next_tool();
    }

    // A finished tool's instance goes on the event loop, whichever thread
    // lets go of it: this call may come from inside that instance's own
    // completion, or from a pool thread while its completion still runs on
    // the loop.
    void dispose_of(std::unique_ptr<tools::tool_instance_handle_t> instance)
    {
        if (instance != nullptr) {
            post_to_loop(engine_.io_context(), [instance = std::move(instance)]() mutable { instance.reset(); });
        }
    }

    void finish(tools::readiness_result_t result)
    {
        VANTOR_LOG(debug) << "Readiness check job complete";
        if (const auto job = job_.lock()) {
            engine_.end_job(job);
        }
        handler_(error_code(), std::move(result));
    }

    asio_profiling_engine_t& engine_;
    const std::weak_ptr<check_readiness_job_t> job_;
    const session_config_t config_;
    readiness_completion_t handler_;

    std::mutex mutex_;
    std::size_t next_tool_ = 0;
    std::size_t checked_ = 0;
    std::vector<tool_readiness_t> results_;
    std::unique_ptr<tools::tool_instance_handle_t> instance_;
};

} // namespace

void asio_profiling_engine_t::check_readiness(session_config_t config, readiness_completion_t handler)
{
    VANTOR_LOG(debug) << "Got check readiness request";
    const auto job = start_job<check_readiness_job_t>(
        "Readiness: job already in progress",
        [&](const error_code& busy) {
            handler(busy, tools::readiness_result_t{2, {}});
        },
        [&] { return std::make_shared<check_readiness_job_t>(tools_); });
    if (job == nullptr) {
        return;
    }
    apply_session_defaults(config);
    VANTOR_LOG(debug) << "Starting readiness check job";
    const auto operation = std::make_shared<async_check_tools_op_t>(*this, job, std::move(config), std::move(handler));
    job->keep_operation(operation);
    operation->check_next_tool();
}

} // namespace halprof
