#pragma once

// The two registers of a sample's register dump that repair the leaf of a
// frame-pointer backtrace: the program counter, which finds the leaf frame,
// and the link register, which holds the return address while a function
// has not yet saved it or has already restored it.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "core/types/task_id.hpp"

namespace vantor::analysis::db {
struct executable_path_t;
} // namespace vantor::analysis::db

namespace vantor {

// The process and thread of a perf sample.
using process_thread_id_t = task_id_t;

// "{ pid=7, tid=8 }", or "{ pid={}, tid=8 }" when the sample has no pid: the
// form in which the capture decoder's log lines show a sample's task.
std::ostream& print_process_thread_id(std::ostream& out, const process_thread_id_t& task);

} // namespace vantor

namespace vantor::analysis::profile {

// The kind of register dump of a sample, as perf defines it.
enum class perf_sample_regs_abi_t : std::uint64_t {
    none = 0,
    abi_32 = 1,
    abi_64 = 2,
};

// One register of a dump, with the executable path record the capture names
// for its value (null when none).
struct register_value_t {
    std::uint64_t number = 0;
    std::uint64_t value = 0;
    const db::executable_path_t* mapping = nullptr;

    friend bool operator==(const register_value_t&, const register_value_t&) = default;
};

struct perf_register_values_t {
    perf_sample_regs_abi_t abi = perf_sample_regs_abi_t::none;
    // In dump order.
    std::vector<register_value_t> values;
    // The capturing host ran a 64-bit kernel.
    bool host_is_64_bit = false;
};

// An address of a backtrace with its executable path record (null when the
// capture names none). Two frames are equal when both address and record
// are.
struct frame_t {
    std::uint64_t address = 0;
    const db::executable_path_t* mapping = nullptr;

    friend bool operator==(const frame_t&, const frame_t&) = default;
};

struct frame_registers_t {
    frame_t lr;
    frame_t pc;
    // lr and pc are meaningful only when set.
    bool valid = false;
};

// Registers of perf's 64-bit layout (also used by 32-bit processes under a
// 64-bit kernel) and of its 32-bit layout.
inline constexpr std::uint64_t aarch64_link_register = 30;
inline constexpr std::uint64_t aarch64_program_counter = 32;
inline constexpr std::uint64_t aarch32_link_register = 14;
inline constexpr std::uint64_t aarch32_program_counter = 15;

// The first entry of the dump with that register number, or null.
const register_value_t* find_register(const perf_register_values_t& registers, std::uint64_t number) noexcept;

// The link register and program counter of a dump, valid when both are
// present and neither is empty (value 0 without a record). A 64-bit dump from
// a 32-bit host and an unknown dump kind are broken invariants
// ("register_values.host_is_64_bit", "Unexpected perf_sample_regs_abi_t").
frame_registers_t read_frame_registers(const perf_register_values_t& registers);

} // namespace vantor::analysis::profile
