/*
 * Implements the renderer interface by turning the drawing into lines of text that a test can
 * compare or search. The drawing methods pass their arguments to record, which writes the call's
 * name with the arguments in parentheses and appends the line to calls. The uid methods count
 * tracks and jobs separately and are recorded too, so two recordings are equal only if uids were
 * asked for in the same order.
 */
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "data-source/kovnn/camrenderer/i_cam_renderer.hpp"

namespace vantor::ds::kovnn::testing {

using camrenderer::cam_job_uid_t;
using camrenderer::cam_track_uid_t;

// Records every renderer call as one line of text, in call order, with uids
// counted from 1 as the capture passes hand them out. A parent of "none" is
// written -1.
class recording_renderer_t final : public camrenderer::i_cam_renderer_t {
public:
    std::vector<std::string> calls;

    cam_track_uid_t next_track_uid() override
    {
        // Counts up before use, so the first uid is 1 and the line shows the uid that is returned.
        calls.push_back("next_track_uid -> " + std::to_string(++tracks_));
        return cam_track_uid_t{tracks_};
    }
    cam_job_uid_t next_job_uid() override
    {
        calls.push_back("next_job_uid -> " + std::to_string(++jobs_));
        return cam_job_uid_t{jobs_};
    }
    void define_view(std::uint32_t tid, std::uint64_t time) override { record("define_view", tid, time); }
    void define_track(std::uint32_t tid, std::uint64_t time, cam_track_uid_t parent, cam_track_uid_t track,
                      const std::string& name) override
    {
        // Written as a literal -1, because uid() would turn the invalid value into an unsigned
        // number.
        if (parent == cam_track_uid_t::invalid) {
            record("define_track", tid, time, -1, uid(track), name);
        } else {
            record("define_track", tid, time, uid(parent), uid(track), name);
        }
    }
    void start_job(std::uint32_t tid, std::uint64_t time, cam_track_uid_t track, cam_job_uid_t job,
                   const std::string& name) override
    {
        record("start_job", tid, time, uid(track), uid(job), name);
    }
    void stop_job(std::uint32_t tid, std::uint64_t time, cam_job_uid_t job) override
    {
        record("stop_job", tid, time, uid(job));
    }
    void add_job_dependency(std::uint32_t tid, std::uint64_t time, cam_job_uid_t job, cam_job_uid_t dependency) override
    {
        record("add_job_dependency", tid, time, uid(job), uid(dependency));
    }
    void add_job(std::uint32_t tid, std::uint64_t start, std::uint64_t end, cam_track_uid_t track, cam_job_uid_t job,
                 std::string name, std::vector<std::uint32_t> dependencies) override
    {
        // Keeps the order given: 1 and 5 become [1, 5], and no dependencies become [].
        std::string list = "[";
        for (std::size_t i = 0; i < dependencies.size(); ++i) {
            list += (i == 0 ? "" : ", ") + std::to_string(dependencies[i]);
        }
        record("add_job", tid, start, end, uid(track), uid(job), name, list + "]");
    }

    // The calls other than uid allocations.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const auto& call : calls) {
            // Uid allocations are told apart by the next_ prefix alone, so a recorded drawing call
            // must not start with it.
            if (!call.starts_with("next_")) {
                out.push_back(call);
            }
        }
        return out;
    }

private:
    template <typename uid_t>
    static std::uint32_t uid(uid_t value)
    {
        return static_cast<std::uint32_t>(value);
    }

    // The separator is empty before the first argument and a comma from then on: 4242 and 1000
    // give define_view(4242, 1000). Names are written as they are, without quotes, so a comma in a
    // name looks like a separator.
    template <typename... argument_t>
    void record(const char* operation, const argument_t&... arguments)
    {
        std::ostringstream line;
        line << operation << '(';
        const char* separator = "";
        ((line << separator << arguments, separator = ", "), ...);
        line << ')';
        calls.push_back(line.str());
    }

    std::uint32_t tracks_ = 0;
    std::uint32_t jobs_ = 0;
};

} // namespace vantor::ds::kovnn::testing
