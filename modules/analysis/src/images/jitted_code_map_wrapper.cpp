#include "analysis/images/jitted_code_map_wrapper.hpp"

#include <sstream>

#include "core/assertion_failure.hpp"
#include "core/types/number_text.hpp"

namespace vantor::analysis::images {
namespace {

// Whether delta + start, taken exactly, lies in [base, 2^64): a sample far
// before the start must not wrap around to the far future, nor one far after
// it to the past.
bool has_jitdump_time(std::int64_t delta, std::uint64_t start, std::uint64_t base) noexcept
{
    if (delta < 0) {
        const std::uint64_t magnitude = std::uint64_t{0} - static_cast<std::uint64_t>(delta);
        return magnitude <= start && start - magnitude >= base;
    }
    const std::uint64_t sum = start + static_cast<std::uint64_t>(delta);
    return sum >= start && sum >= base;
}

} // namespace

const jitdump::jitted_code_entry_t* jitted_code_map_wrapper_t::find_code(vm_uid_t vm, unique_thread_id_t thread,
                                                                         std::int64_t sample_time,
                                                                         std::uint64_t address) const
{
    const std::uint32_t pid = processes_.pid_of_thread(thread);
    if (pid == 0) {
        return nullptr;
    }
    const auto it = virtual_machines_.find(vm);
    if (it == virtual_machines_.end()) {
        return nullptr;
    }
    const db::read::vm_metadata_t& record = it->second;
    const std::uint64_t start = record.monotonic_base + record.earliest_monotonic_delta;
    // A sample before its VM's time base has no jitdump time: it is in no
    // jitted code, rather than the end of the report.
    if (!has_jitdump_time(sample_time, start, record.base)) {
        return nullptr;
    }
    const std::uint64_t jitdump_time = rebase(sample_time, start, record.base) + record.monotonic_start_offset;
    return map_.lookup_code_entry(pid, jitdump_time, address);
}

std::uint64_t jitted_code_map_wrapper_t::rebase(std::int64_t delta, std::uint64_t start, std::uint64_t base)
{
    const std::uint64_t sum = static_cast<std::uint64_t>(delta) + start;
    if (sum < base) {
        std::ostringstream text;
        text << "delta: ";
        print_seconds(text, delta);
        text << " start: ";
        print_seconds(text, start);
        text << " base: ";
        print_seconds(text, base);
        throw_assertion_failure(text.str(), VANTOR_CURRENT_LOCATION());
    }
    return sum - base;
}

} // namespace vantor::analysis::images
