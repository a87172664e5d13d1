#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zq-collect/completion.hpp"
#include "zq-collect/session_config.hpp"
#include "zq-collect/tools/tool_results.hpp"

namespace halprof::tools {

using probe_completion_t = completion_t<void(boost::system::error_code, platform_probe_result_t)>;
using readiness_completion_t = completion_t<void(tool_readiness_t)>;
using run_completion_t = completion_t<void(boost::system::error_code, std::int32_t)>;

// One running tool process, owned by the job or operation that started it.
// Destroying it ends a process that still runs, without calling its
// completion.
class tool_instance_handle_t {
public:
    virtual ~tool_instance_handle_t() = default;
    virtual void request_exit(bool force) = 0;
};

// A profiling tool. Each call starts one process and completes at most once,
// on the thread that delivers the process's events (before the call returns
// when the tool's executable is missing). Launch failures other than a
// missing executable throw, and the completion is dropped unrun.
class tool_t {
public:
    virtual ~tool_t() = default;
    virtual std::unique_ptr<tool_instance_handle_t> probe_platform(probe_completion_t completion) = 0;
    virtual std::unique_ptr<tool_instance_handle_t>
    check_readiness(const session_config_t& config, const tool_config_t& tool, readiness_completion_t completion) = 0;
    virtual std::unique_ptr<tool_instance_handle_t> run(const session_config_t& config, const tool_config_t& tool,
                                                        run_completion_t completion) = 0;
};

// The tools by name.
class tool_registry_t {
public:
    void add(std::string name, std::unique_ptr<tool_t> tool) { tools_[std::move(name)] = std::move(tool); }

    // Null when the name is unknown or its entry holds no tool.
    tool_t* find(std::string_view name) const
    {
        const auto found = tools_.find(name);
        return found == tools_.end() ? nullptr : found->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<tool_t>, std::less<>> tools_;
};

} // namespace halprof::tools
