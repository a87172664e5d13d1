/*
 * Picks the link register and the program counter out of a sample's register values, choosing the
 * 64-bit or 32-bit register numbers from the sample's ABI and the width of the host. The result
 * carries a valid flag, so a sample lacking either register yields an invalid pair and not an
 * error. It also prints process and thread ids.
 */
#include "analysis/profile/frame_registers.hpp"

#include <ostream>

#include "core/assertion_failure.hpp"

namespace vantor {

// Prints { pid=12, tid=34 }, or { pid={}, tid=34 } when the pid is absent.
std::ostream& print_process_thread_id(std::ostream& out, const process_thread_id_t& task)
{
    out << "{ pid=";
    if (task.pid) {
        out << *task.pid;
    } else {
        out << "{}";
    }
    return out << ", tid=" << task.tid << " }";
}

} // namespace vantor

namespace vantor::analysis::profile {
namespace {

// Zero counts as missing only without a mapping; a zero value that has one is kept.
bool is_empty(const register_value_t& entry) noexcept
{
    return entry.value == 0 && entry.mapping == nullptr;
}

// The pair as a valid result, or an invalid one when either register is
// missing or empty.
frame_registers_t read_pair(const perf_register_values_t& registers, std::uint64_t link_register,
                            std::uint64_t program_counter) noexcept
{
    const register_value_t* lr = find_register(registers, link_register);
    const register_value_t* pc = find_register(registers, program_counter);
    if (lr == nullptr || pc == nullptr || is_empty(*lr) || is_empty(*pc)) {
        return {};
    }
    return {{lr->value, lr->mapping}, {pc->value, pc->mapping}, true};
}

frame_registers_t read_32_bit(const perf_register_values_t& registers) noexcept
{
    // The 64-bit numbers are tried first, and the 32-bit ones only if that pair is incomplete.
    if (registers.host_is_64_bit) {
        // A 32-bit process under a 64-bit kernel may come in the 64-bit layout.
        if (const auto result = read_pair(registers, aarch64_link_register, aarch64_program_counter); result.valid) {
            return result;
        }
    }
    return read_pair(registers, aarch32_link_register, aarch32_program_counter);
}

} // namespace

// Returns the first entry with the number, or null. The pointer refers into the argument, so it
// must not outlive those values.
const register_value_t* find_register(const perf_register_values_t& registers, std::uint64_t number) noexcept
{
    for (const auto& entry : registers.values) {
        if (entry.number == number) {
            return &entry;
        }
    }
    return nullptr;
}

frame_registers_t read_frame_registers(const perf_register_values_t& register_values)
{
    switch (register_values.abi) {
    case perf_sample_regs_abi_t::abi_64:
        VANTOR_ASSERT(register_values.host_is_64_bit);
        return read_pair(register_values, aarch64_link_register, aarch64_program_counter);
    case perf_sample_regs_abi_t::abi_32:
        return read_32_bit(register_values);
    case perf_sample_regs_abi_t::none:
        // With no ABI recorded, the host's width decides which layout is tried.
        if (register_values.host_is_64_bit) {
            return read_pair(register_values, aarch64_link_register, aarch64_program_counter);
        }
        return read_32_bit(register_values);
    }
    VANTOR_FAIL("Unexpected perf_sample_regs_abi_t");
}

} // namespace vantor::analysis::profile
