/*
 * Writes summary.txt, a plain-text digest of a capture, in fixed sections: duration, metadata
 * records, target clocks, attributes per machine and core details. Everything goes in order
 * through one stream owned by the sink, which is closed at the end. Times arrive in nanoseconds;
 * the helpers turn the wall clock into a local date and metadata keys into names.
 */
#include "analysis/db/write/metadata/summary_txt_writer.hpp"

#include <ctime>
#include <ios>
#include <ostream>

#include "core/binary_file_sink.hpp"
#include "core/types/number_text.hpp"

namespace vantor::analysis {
namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// The wall clock as the target's local date. localtime_r, not the shared
// buffer of localtime: image processing runs on another thread meanwhile.
std::string local_date(std::int64_t wallclock_time)
{
    // Whole seconds only: 1'500'000'000 ns becomes 1, as time_t carries no fraction.
    const std::time_t seconds = static_cast<std::time_t>(wallclock_time / nanoseconds_per_second);
    std::tm local{};
    // localtime_r need not look at the time zone itself. Read once per
    // process: tzset replaces the zone's strings each call, which the race
    // detector reports between generations on other threads.
    [[maybe_unused]] static const bool zone_read = (::tzset(), true);
    // A time that cannot be converted gives an empty date, and the summary goes on without it.
    if (::localtime_r(&seconds, &local) == nullptr) {
        return {};
    }
    char text[64];
    // strftime returns 0 when the result does not fit, which makes the string empty rather than
    // reading an undefined buffer.
    const std::size_t length = std::strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Z %Y", &local);
    return std::string(text, length);
}

// Keys without a known name are printed as their number, so the record still appears.
void write_metadata_key(std::ostream& out, std::uint32_t key)
{
    switch (key) {
    case ozqformat::pass_one::metadata_key_edition:
        out << "edition";
        break;
    case ozqformat::pass_one::metadata_key_suite:
        out << "suite";
        break;
    default:
        out << key;
        break;
    }
}

} // namespace

void write_summary_txt(const std::filesystem::path& directory, std::int64_t duration, const db::device_cpus_t& cores,
                       const std::optional<ozqformat::pass_one::first_summary_t>& first_summary,
                       const ozqformat::pass_one::summary_attributes_t& attributes,
                       const ozqformat::pass_one::metadata_records_t& metadata)
{
    binary_file_sink_t sink(directory / "summary.txt");
    std::ostream& out = sink.stream();

    out << "Capture\n";
    out << "duration: ";
    print_seconds(out, duration) << " s\n";
    out << "\n";

    out << "Metadata\n";
    for (const auto& record : metadata) {
        out << "vm #" << record.vm << " '";
        write_metadata_key(out, record.key);
        out << "': '" << record.value << "'\n";
    }
    out << "\n";

    out << "Target\n";
    // Without a first summary the clock lines are left out, but the "Target" heading, the
    // attributes and the cores are still written.
    if (first_summary) {
        out << "system date: " << local_date(first_summary->wallclock_time) << "\n";
        out << "uptime: ";
        print_seconds(out, first_summary->boot_time) << "\n";
        out << "monotonic delta: ";
        print_seconds(out, first_summary->monotonic_time) << "\n";
        if (first_summary->clock_monotonic_start) {
            out << "clock monotonic start: ";
            print_seconds(out, *first_summary->clock_monotonic_start) << "\n";
        }
        out << "time of day since Unix epoch: " << first_summary->wallclock_time << " ns\n";
    }
    for (const auto& [vm, vm_attributes] : attributes) {
        // Only a capture whose sole entry is machine 0 gets the plain heading. Once there are two
        // entries, machine 0 is numbered like the others.
        if (vm != vm_uid_t{0} || attributes.size() > 1) {
            out << "VM Attributes: vm #" << vm << "\n";
        } else {
            out << "Capture Attributes:\n";
        }
        for (const auto& [key, value] : vm_attributes) {
            out << "'" << key << "'";
            // An attribute with an empty value is printed as its quoted key alone.
            if (!value.empty()) {
                out << ": '" << value << "'";
            }
            out << "\n";
        }
    }

    out << "Core details:\n";
    for (const auto& [vm, vm_cores] : cores) {
        for (const auto& [number, core] : vm_cores) {
            // std::hex stays in force on the stream, so std::dec must follow the cpuid, or the
            // topology numbers and later cores would come out in hex.
            out << "core (cpu):" << core.cluster << ":" << number << ": " << core.record.name << " (0x" << std::hex
                << core.record.cpuid << std::dec << ") ";
            if (const auto& topology = core.record.topology) {
                out << "[" << topology->id << ":" << topology->cluster << "." << topology->core << "."
                    << topology->thread << "]";
            } else {
                out << "[null]";
            }
            out << "\n";
        }
    }
    // out refers to the sink's stream, so all output has to come before this call.
    sink.close();
}

} // namespace vantor::analysis
