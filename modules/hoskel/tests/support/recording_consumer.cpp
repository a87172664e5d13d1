/*
 * Turns the records of a walk into lines of text, and answers series lookups with numbers worked
 * out from the arguments. Each handler builds its line in a stream of its own and appends it to
 * lines, so the list shows the order of arrival and no number format carries over between records.
 */
#include "support/recording_consumer.hpp"

#include <sstream>

#include "core/assertion_failure.hpp"

namespace vantor::hoskel::testing {
namespace {

// A scoped enumeration has no conversion to a number for the stream, so it is cast first.
unsigned reason_number(codec::v1::context_switch_reason_t reason)
{
    return static_cast<unsigned>(reason);
}

} // namespace

void recording_consumer_t::on_sample(const codec::v1::record_sample_t& r)
{
    std::ostringstream line;
    // std::hex stays in force on a stream until it is changed, so std::dec must follow the pc;
    // without it the series numbers and values would come out in hexadecimal.
    line << "sample t=" << r.time << " core=" << r.core << " task=" << r.task_id
         << " reason=" << reason_number(r.reason) << " pc=0x" << std::hex << r.pc << std::dec << " values={";
    // Empty before the first pair and a comma afterwards: two values give {1:5,2:7} and none give
    // {}.
    const char* separator = "";
    for (const codec::v1::series_value_t& value : r.values) {
        line << separator << value.series << ':' << value.value;
        separator = ",";
    }
    line << '}';
    lines.push_back(line.str());
}

void recording_consumer_t::on_context_switch(const codec::v1::record_context_switch_t& r)
{
    std::ostringstream line;
    line << "switch t=" << r.time << " core=" << r.core << " task=" << r.task_id
         << " reason=" << reason_number(r.reason);
    lines.push_back(line.str());
}

void recording_consumer_t::on_annotation(const codec::v1::record_annotation_t& r)
{
    std::ostringstream line;
    // The braces widen the type to unsigned, so that a byte-sized type is written as a number and
    // not as a character.
    line << "annotation t=" << r.time << " task=" << r.task_id << " channel=" << r.channel << " group=" << r.group
         << " color=0x" << std::hex << r.color << std::dec << " type=" << unsigned{r.type} << " text=\"" << r.text
         << '"';
    lines.push_back(line.str());
}

void recording_consumer_t::on_idle(const codec::v1::record_idle_t& r)
{
    std::ostringstream line;
    line << "idle t=" << r.time << " core=" << r.core << " task=" << r.task_id << " reason=" << reason_number(r.reason)
         << " idle=" << r.idle;
    lines.push_back(line.str());
}

void recording_consumer_t::on_pc_sample(const codec::v1::record_pc_sample_t& r)
{
    std::ostringstream line;
    // The hexadecimal value comes last and the stream ends here, so there is no need to switch
    // back to decimal.
    line << "pc t=" << r.time << " core=" << r.core << " task=" << r.task_id << " reason=" << reason_number(r.reason)
         << " pc=0x" << std::hex << r.pc;
    lines.push_back(line.str());
}

void recording_consumer_t::on_counter(const codec::v1::record_counter_t& r)
{
    std::ostringstream line;
    line << "counter t=" << r.time << " core=" << r.core << " series=" << r.series << " value=" << r.value;
    lines.push_back(line.str());
}

void recording_consumer_t::on_warning(std::uint64_t time, std::uint32_t core, std::uint32_t type)
{
    std::ostringstream line;
    line << "warning t=" << time << " core=" << core << " type=" << type;
    lines.push_back(line.str());
}

std::uint32_t numbered_series_lookup_t::custom_series_id(std::uint32_t index) const
{
    // With two custom series, indexes 0 and 1 give 50 and 51, and 2 is refused.
    if (index >= custom_series_) {
        VANTOR_FAIL("Invalid custom series id");
    }
    return 50 + index;
}

std::uint32_t numbered_series_lookup_t::pmu_series_id(std::uint32_t core_no, std::uint64_t slot) const
{
    // The limit of 100 keeps the slots of one core out of the next core's numbers: core 1, slot 2
    // is 102. It is also tested on the 64-bit slot, so the cast below loses nothing.
    if (core_no >= cores_ || slot >= 100) {
        VANTOR_FAIL("Invalid pmu series id");
    }
    return 100 * core_no + static_cast<std::uint32_t>(slot);
}

std::uint32_t numbered_series_lookup_t::pmu_series_id_for_event(std::uint32_t core_no, std::uint32_t event) const
{
    if (core_no >= cores_ || event >= 100) {
        std::ostringstream text;
        // The event is written in hexadecimal without a prefix and the core in decimal: event 256
        // on core 1 gives "100 / 1".
        text << "Invalid pmu series type: " << std::hex << event << " / " << std::dec << core_no;
        VANTOR_FAIL(text.str());
    }
    // Event 0x11, which is 17, on core 1 gives 10000 + 100 + 17 = 10117.
    return 10000 + 100 * core_no + event;
}

} // namespace vantor::hoskel::testing
