#pragma once

// The OpenCL commands, kernels, closures and events of an application's
// Dulra instrumentation, and the chain of GPU jobs each command gathers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "data-source/opencl/cam_uid_allocator.hpp"
#include "data-source/opencl/opencl_queue.hpp"

namespace vantor::ds::opencl {

enum class opencl_command_type_t : std::uint32_t {
    unknown = 0,
    execution = 1,
    memory = 2,
};

// One GPU job of a command's chain. Times of 0 are unset; precise times come
// from profiling (closure timestamps), others from atom retain and release.
struct opencl_command_chain_job_t {
    cam_job_uid_t uid = cam_job_uid_t::invalid;
    std::optional<std::uint64_t> kernel_time;
    std::optional<std::string> name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool precise = false;

    // Chains are drawn in start order, ties by uid.
    friend bool operator<(const opencl_command_chain_job_t& a, const opencl_command_chain_job_t& b) noexcept
    {
        return std::tie(a.start, a.uid) < std::tie(b.start, b.uid);
    }
};

struct opencl_kernel_t {
    std::uint64_t handle = 0;
    std::string name; // empty until named
};

struct opencl_command_t {
    std::uint64_t handle = 0;
    cam_job_uid_t job_uid = cam_job_uid_t::invalid;
    // The generator's allocator, which outlives every command.
    cam_uid_allocator_t* uids = nullptr;
    // Commands this one waits for; they need not outlive it.
    std::vector<std::weak_ptr<opencl_command_t>> dependencies;
    std::vector<opencl_command_chain_job_t> jobs;
    std::shared_ptr<opencl_queue_t> queue; // empty until enqueued
    // The job that the next message of each kind fills: the n-th message of
    // a kind lands on the n-th job, whichever kind came first.
    std::uint64_t times_cursor = 0;
    std::uint64_t names_cursor = 0;
    std::uint64_t kernels_cursor = 0;
    std::uint64_t enqueue_time = 0;
    opencl_command_type_t type = opencl_command_type_t::unknown;

    // The job at position, appended with the next job uid when position is
    // the job count.
    opencl_command_chain_job_t& job_at(std::uint64_t position);
    // job_at(cursor), then the cursor moves on, never past the job count.
    opencl_command_chain_job_t& next_job(std::uint64_t& cursor);
    // The next job of the kernels cursor takes the kernel: its time, and its
    // name unless that is empty. An empty kernel fails "kernel != nullptr".
    void add_kernel_job(std::uint64_t kernel_time, const std::shared_ptr<opencl_kernel_t>& kernel);
};

struct opencl_event_t {
    std::uint64_t handle = 0;
    // In arrival order, repeats kept.
    std::vector<std::shared_ptr<opencl_command_t>> producers;
};

// One unit of GPU work of a command.
struct opencl_closure_t {
    std::uint64_t handle = 0;
    std::shared_ptr<opencl_command_t> command;
    std::shared_ptr<opencl_kernel_t> kernel;
    std::uint64_t kernel_time = 0; // when the kernel was related
};

// A deleted command waiting for its precise times.
struct parked_command_t {
    // An empty command fails "this->command_object != nullptr".
    parked_command_t(std::uint64_t time, std::uint64_t thread_id, std::shared_ptr<opencl_command_t> command);

    std::uint64_t time;
    std::uint64_t thread_id;
    std::shared_ptr<opencl_command_t> command;
};

using command_table_t = handle_table_t<opencl_command_t>;
using closure_table_t = handle_table_t<opencl_closure_t>;
using kernel_table_t = handle_table_t<opencl_kernel_t>;
using event_table_t = handle_table_t<opencl_event_t>;

// Lookups that never create: empty when the handle is not there.
std::shared_ptr<opencl_command_t> find_command(const command_table_t& commands, std::uint64_t handle);
std::shared_ptr<opencl_closure_t> find_closure(const closure_table_t& closures, std::uint64_t handle);
std::shared_ptr<opencl_event_t> find_event(const event_table_t& events, std::uint64_t handle);

// The object of handle, made (a command with the next job uid) when the
// table has none.
const std::shared_ptr<opencl_command_t>& get_or_create_command(command_table_t& commands, std::uint64_t handle,
                                                               cam_uid_allocator_t& uids);
const std::shared_ptr<opencl_closure_t>& get_or_create_closure(closure_table_t& closures, std::uint64_t handle);
const std::shared_ptr<opencl_kernel_t>& get_or_create_kernel(kernel_table_t& kernels, std::uint64_t handle);
const std::shared_ptr<opencl_event_t>& get_or_create_event(event_table_t& events, std::uint64_t handle);

} // namespace vantor::ds::opencl
