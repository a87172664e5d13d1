/*
 * Encodes the symbols, images and columns of a profile as binary metadata records. The writer's
 * methods each encode one kind of record into a span from the sink and commit it with its token.
 * The two free functions at the end walk the symbol tracker's shared state and a group's columns,
 * look up names and call those methods. Entries of each map go out in ascending uid, which makes
 * the output independent of the order of the maps. Both read the shared data without locking, so
 * the mapping of samples must have finished.
 */
#include "analysis/profile/profile_metadata_writer.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>
#include <string>
#include <unordered_set>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/images/image_metadata.hpp"
#include "analysis/kallsyms_entry.hpp"
#include "analysis/profile/group_columns.hpp"
#include "analysis/report/image_symbol_source.hpp"
#include "analysis/report/raw_profile_metadata.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/sorted_entries.hpp"
#include "core/xml/xml_text.hpp"
#include "db/codec/codec.hpp"

namespace vantor::analysis::profile {
namespace {

using vantor::db::codec::writable_span_t;
using vantor::db::codec::write_field;
using vantor::db::codec::write_packed_int;
using vantor::db::codec::write_raw_byte;
using token_t = report::profile_metadata_token_t;

// The upper bounds of the payloads beside the bytes of their strings.
constexpr std::size_t token_0_bound = 10;
constexpr std::size_t token_1_bound = 50;
constexpr std::size_t token_2_bound = 50;
constexpr std::size_t token_3_bound = 63;
constexpr std::size_t token_4_bound = 25;
constexpr std::size_t token_5_bound = 88;
constexpr std::size_t token_6_bound = 30;
constexpr std::size_t token_7_bound = 40;

// Encodes one record's fields into the sink's span and hands the record on.
template <class encode_t>
void write_record(metadata_record_sink_t& sink, token_t token, std::size_t bound, encode_t&& encode)
{
    // The bound must cover the largest encoding, strings included, because the span is requested
    // before the size is known. The encoder returns the part it did not use, and the sink is told
    // that size: 22 bytes written into 60 leave 38.
    const writable_span_t span = sink.allocate(bound);
    const writable_span_t rest = encode(span);
    sink.commit(static_cast<std::uint64_t>(token), rest.size());
}

// Enumerations of the column records are one byte each, their packed form.
writable_span_t write_type(writable_span_t out, report::column_type_t type)
{
    // The mask keeps the low seven bits, so values from 0 to 127 come through unchanged and the
    // top bit of the byte is clear.
    return write_raw_byte(out, static_cast<std::uint8_t>(static_cast<std::uint32_t>(type) & 0x7F));
}

writable_span_t write_colour(writable_span_t out, report::column_colour_preference_t colour)
{
    return write_raw_byte(out, static_cast<std::uint8_t>(static_cast<std::uint32_t>(colour) & 0x7F));
}

// What a raw counter column says of its counter.
struct counter_description_t {
    std::string cpu_name;
    std::string title;
    std::string name;
    std::string description;
    // Stays 0, like the event code, unless the counter's set matches a known processor model.
    std::uint32_t cpu_id = 0;
    std::int64_t event_code = 0;
};

// Collects the texts and processor details for one counter. A key without metadata is not an
// error: it gets a title made from the key, and the remaining fields keep their defaults.
counter_description_t describe_counter(const db::read::counters_metadata_t& counters, std::uint32_t counter_key)
{
    counter_description_t result;
    const auto it = counters.static_counters.find(counter_key);
    if (it == counters.static_counters.end()) {
        std::ostringstream title;
        // Key 31 becomes Counter 0x1f.
        title << "Counter 0x" << std::hex << counter_key;
        result.title = title.str();
        return result;
    }
    // Entry 0 supplies the definition and must exist for each counter that is listed at all.
    const auto metadata_it = it->second.find(0);
    VANTOR_ASSERT(metadata_it != it->second.end());
    const auto& definition = metadata_it->second.counter->common;
    result.title = definition.basic_properties.title;
    result.name = definition.basic_properties.name;
    // A counter the capture gave neither a title nor a name (a bare perf
    // software event, say) would make the column unreadable: the report's
    // reader needs one of the two, so such a counter goes by its identifier.
    const auto blank = [](std::string_view text) {
        // all_of is true for an empty range, so an empty text counts as blank just like one made
        // of spaces.
        return std::all_of(text.begin(), text.end(), [](char c) { return xml::is_blank(c); });
    };
    if (blank(result.title) && blank(result.name)) {
        result.title = definition.counter_name;
    }
    result.description = definition.basic_properties.description;
    const std::string_view counter_set = counter_set_name_of(definition.counter_name);
    if (!counter_set.empty()) {
        // The three processor fields are filled in together or not at all. A counter whose set
        // matches no model keeps an empty name and zeros, even if its definition has an event
        // code.
        if (const processor_model_t* model = find_processor_model_by_name(counter_set)) {
            result.cpu_name = std::string(model->display_name);
            // A model may cover several ids; the first stands for it, and 0 is used if it lists
            // none.
            result.cpu_id = model->cpu_ids.empty() ? 0 : model->cpu_ids.front();
            result.event_code = definition.event_code ? static_cast<std::int64_t>(*definition.event_code) : 0;
        }
    }
    return result;
}

// Indexed by the numeric value of the context switch reason, so the order must follow that
// enumeration: reason 2 reads Wait on IO.
constexpr std::array<const char*, 7> off_cpu_column_names = {
    "Scheduled", "Contention", "Wait on IO", "Wait on Event", "Stopped", "Exited", "Idle",
};

// The records of a generation go out in ascending uid, which is an entry's
// value (or its value's `uid`), not its key.
constexpr auto uid_of = [](const auto& entry) {
    // Chosen at compile time for each map: the values of image and jitted symbols are structures
    // with a uid, while kernel symbols and columns map straight to it.
    if constexpr (requires { entry.second.uid; }) {
        return entry.second.uid;
    } else {
        return entry.second;
    }
};

// For images that must be known: a missing image, or one without a record map, fails the assertion
// and is not passed on as an empty result.
report::image_symbol_source_t::image_t find_image(const report::image_symbol_source_t& image_source,
                                                  images::image_instance_uid_t uid)
{
    const auto image = image_source.find_image(uid);
    const bool found = image.has_value() && image->record_map != nullptr;
    VANTOR_ASSERT_MSG(found, "frm != nullptr");
    return *image;
}

} // namespace

// Only the uid is written, since a symbol without a known image has nothing else to identify it.
void profile_metadata_writer_t::write_token_0(global_symbol_uid_t uid)
{
    write_record(*sink_, token_t::unknown_image_symbol, token_0_bound,
                 [&](writable_span_t out) { return write_packed_int(out, uid); });
}

void profile_metadata_writer_t::write_token_1(global_symbol_uid_t uid, vm_uid_t vm, std::string_view module_name,
                                              std::string_view symbol_name, std::uint64_t address)
{
    // Strings are the only parts of unbounded length, so their bytes are added to the fixed bound.
    // A new string field would have to be added here too.
    write_record(*sink_, token_t::kernel_symbol, token_1_bound + module_name.size() + symbol_name.size(),
                 [&](writable_span_t out) {
                     // The fields follow one another without names, so the order of these calls is
                     // the record's layout and a reader must take them in the same order.
                     out = write_packed_int(out, uid);
                     out = write_packed_int(out, vm);
                     out = write_field(out, module_name);
                     out = write_field(out, symbol_name);
                     return write_packed_int(out, address);
                 });
}

void profile_metadata_writer_t::write_token_2(global_symbol_uid_t uid, global_symbol_uid_t inlined_into,
                                              images::image_instance_uid_t image, images::symbol_uid_t symbol,
                                              images::inlined_subroutine_uid_t inlined)
{
    // The record holds ids only and no text, so its bound is constant. The inlined_into field is
    // the unknown uid for a symbol that is not an inlined subroutine.
    write_record(*sink_, token_t::image_symbol, token_2_bound, [&](writable_span_t out) {
        out = write_packed_int(out, uid);
        out = write_packed_int(out, inlined_into);
        out = write_packed_int(out, image);
        out = write_packed_int(out, symbol);
        return write_packed_int(out, inlined);
    });
}

void profile_metadata_writer_t::write_token_6(global_symbol_uid_t uid, std::uint64_t jitted_symbol_uid,
                                              std::uint64_t entry_uid)
{
    write_record(*sink_, token_t::jitted_symbol, token_6_bound, [&](writable_span_t out) {
        out = write_packed_int(out, uid);
        out = write_packed_int(out, jitted_symbol_uid);
        return write_packed_int(out, entry_uid);
    });
}

void profile_metadata_writer_t::write_token_7(images::image_instance_uid_t image, std::string_view image_name,
                                              std::string_view entry_name, std::uint64_t image_hash)
{
    // The image's names are stored once in this record; symbol records refer to them by the
    // image's uid.
    write_record(*sink_, token_t::image, token_7_bound + image_name.size() + entry_name.size(),
                 [&](writable_span_t out) {
                     out = write_packed_int(out, image);
                     out = write_field(out, image_name);
                     out = write_field(out, entry_name);
                     return write_packed_int(out, image_hash);
                 });
}

void profile_metadata_writer_t::write_column(profiling_report_group_t group, backtrace_column_uid_t uid,
                                             std::string_view category, std::string_view name,
                                             std::string_view description, report::column_type_t type,
                                             bool compatible_with_code_views)
{
    write_record(*sink_, token_t::column, token_3_bound + category.size() + name.size() + description.size(),
                 [&](writable_span_t out) {
                     out = write_packed_int(out, group);
                     out = write_packed_int(out, uid);
                     out = write_field(out, category);
                     out = write_field(out, name);
                     out = write_field(out, description);
                     out = write_type(out, type);
                     // Columns written this way share the colour preference and the first and last
                     // flags; only the flag for code views is left to the caller.
                     out = write_colour(out, report::column_colour_preference_t::higher_is_worse);
                     out = write_field(out, true);
                     out = write_field(out, compatible_with_code_views);
                     return write_field(out, false);
                 });
}

void profile_metadata_writer_t::write_token_4(profiling_report_group_t group, backtrace_column_uid_t uid,
                                              std::uint32_t counter_key)
{
    write_record(*sink_, token_t::metric_event_column, token_4_bound, [&](writable_span_t out) {
        out = write_packed_int(out, group);
        out = write_packed_int(out, uid);
        // Widened as a signed 32-bit value: the reader keeps the low 32 bits.
        return write_packed_int(out, static_cast<std::int32_t>(counter_key));
    });
}

void profile_metadata_writer_t::write_raw_counter_column(const db::read::counters_metadata_t& counters,
                                                         profiling_report_group_t group, std::uint32_t counter_key,
                                                         backtrace_column_uid_t uid, bool sampling_event)
{
    const counter_description_t counter = describe_counter(counters, counter_key);
    // The sizes are taken from the same description that is encoded below, so the bound matches
    // the strings actually written, including a generated title.
    const auto strings =
        counter.cpu_name.size() + counter.title.size() + counter.name.size() + counter.description.size();
    write_record(*sink_, token_t::raw_counter_column, token_5_bound + strings, [&](writable_span_t out) {
        out = write_packed_int(out, group);
        out = write_packed_int(out, uid);
        out = write_field(out, counter.cpu_name);
        out = write_field(out, counter.title);
        out = write_field(out, counter.name);
        out = write_field(out, counter.description);
        // A single flag sets the type, the colour and all three booleans: a sampling event gives
        // true, true, false and an ordinary counter false, false, true. The fields up to the last
        // boolean mirror those of write_column, with the counter's own texts in place of the
        // category.
        out = write_type(out, sampling_event ? report::column_type_t::sample_counter : report::column_type_t::number);
        out = write_colour(out, sampling_event ? report::column_colour_preference_t::higher_is_worse
                                               : report::column_colour_preference_t::none);
        out = write_field(out, sampling_event);
        out = write_field(out, sampling_event);
        out = write_field(out, !sampling_event);
        out = write_packed_int(out, counter.cpu_id);
        return write_packed_int(out, counter.event_code);
    });
}

// Only the beginning of a sentence, ending in a space; the caller must print the reason straight
// after it.
void make_off_cpu_description(std::ostream& out)
{
    out << "Cumulative time (nanoseconds) that the process was not running on the CPU due to ";
}

void print_context_switch_reason_into(std::ostream& out, context_switch_reason_t reason)
{
    out << reason;
}

// Writes kernel symbols first, then image symbols and last jitted ones. An image's record goes out
// just before the first symbol that refers to it, so a reader meets the image before its symbols.
void write_symbol_records(profile_metadata_writer_t& writer, const global_symbol_tracker_t::shared_state_t& symbols,
                          const db::read::kernel_symbols_metadata_t& kernel_symbols,
                          const report::image_symbol_source_t& image_source, std::uint64_t jitted_code_image_hash)
{
    for (const auto* entry : sorted_entries(symbols.kernel_symbols, uid_of)) {
        const auto& [key, uid] = *entry;
        const ds::lnx::kallsyms_entry_t* symbol = kernel_symbols.find_symbol(key.vm, key.address);
        // The key came from a symbol's start address, so the same kernel metadata must find it
        // again. A failure here means that the symbols and the metadata do not belong together.
        VANTOR_ASSERT(symbol != nullptr);
        writer.write_token_1(uid, key.vm, symbol->module, symbol->symbol, key.address);
    }

    input_set_t<images::image_instance_uid_t> images_written;
    for (const auto* entry : sorted_entries(symbols.image_symbols, uid_of)) {
        const auto& [key, value] = *entry;
        // The insertion succeeds only the first time an image is seen, which limits each image to
        // one record in this loop. The unknown image has no record.
        if (key.image != images::image_instance_uid_t::unknown && images_written.insert(key.image).second) {
            if (key.image == images::image_instance_uid_t::jitdump) {
                writer.write_token_7(key.image, images::jitted_code_image_name, {}, jitted_code_image_hash);
            } else {
                const auto image = find_image(image_source, key.image);
                writer.write_token_7(key.image, image.image_name, image.entry_name, image.image_hash);
            }
        }
        // Has to be handled before the lookup below, which asserts that the image exists.
        if (key.image == images::image_instance_uid_t::unknown) {
            writer.write_token_0(value.uid);
            continue;
        }
        VANTOR_ASSERT_MSG(key.image != images::image_instance_uid_t::jitdump, "Unexpected image instance uid");
        const auto image = find_image(image_source, key.image);
        // An unknown symbol is allowed and is simply not looked up; any other must have a record
        // in the image. The record serves only for this check, as the output holds just the ids.
        const auto* sym = key.symbol == images::symbol_uid_t::unknown_symbol
                              ? nullptr
                              : image_source.get_symbol(image, key.symbol).record;
        VANTOR_ASSERT_MSG((sym != nullptr) || (key.symbol == images::symbol_uid_t::unknown_symbol),
                          "(sym != nullptr) || (key.symbol_uid == images::symbol_uid_t::unknown_symbol)");
        // The same rule as for the symbol: unknown_name means that the frame is the function
        // itself and not a subroutine inlined into it.
        const auto* inl = key.inlined == images::inlined_subroutine_uid_t::unknown_name
                              ? nullptr
                              : image_source.get_inlined_subroutine(image, key.inlined).record;
        VANTOR_ASSERT_MSG((inl != nullptr) || (key.inlined == images::inlined_subroutine_uid_t::unknown_name),
                          "(inl != nullptr) || (key.inlined_uid == images::inlined_subroutine_uid_t::unknown_name)");
        const auto inlined_into_uid = value.inlined_into;
        // Only an inlined subroutine may name an enclosing symbol. This is the counterpart of the
        // check made when the tracker assigns the uid.
        VANTOR_ASSERT_MSG((inlined_into_uid == global_symbol_uid_t::unknown) ||
                              (key.inlined != images::inlined_subroutine_uid_t::unknown_name),
                          "(inlined_into_uid == global_symbol_uid_t::unknown) || (key.inlined_uid != "
                          "images::inlined_subroutine_uid_t::unknown_name)");
        writer.write_token_2(value.uid, inlined_into_uid, key.image, key.symbol, key.inlined);
    }

    // Jitted symbols share one image, so its record is written once ahead of them, and not at all
    // if there are none.
    if (!symbols.jitted_symbols.empty()) {
        writer.write_token_7(images::image_instance_uid_t::jitdump, images::jitted_code_image_name, {},
                             jitted_code_image_hash);
    }
    for (const auto* entry : sorted_entries(symbols.jitted_symbols, uid_of)) {
        const auto& [jitted_symbol_uid, value] = *entry;
        writer.write_token_6(value.uid, jitted_symbol_uid, value.entry_uid);
    }
}

// Writes a group's columns kind by kind. Uids ascend within a kind but not over the whole group,
// because the kinds draw on one counter in the order their keys were first met.
void write_column_records(profile_metadata_writer_t& writer, const db::read::counters_metadata_t& counters,
                          profiling_report_group_t group, const group_columns_t* columns)
{
    const group_columns_t* column_data = columns;
    VANTOR_ASSERT(column_data != nullptr);
    // The column exists only if the group had at least one periodic sample.
    if (column_data->sample_count_column) {
        writer.write_column(group, *column_data->sample_count_column, "Periodic Samples", "Periodic Samples",
                            "The number of times the function appeared on samples taken at regular intervals",
                            report::column_type_t::sample_counter, true);
    }
    // The same counter can appear here and in the next loop under two uids: once as the event that
    // caused samples and once for its values.
    for (const auto* entry : sorted_entries(column_data->sampling_event_columns, uid_of)) {
        writer.write_raw_counter_column(counters, group, entry->first, entry->second, true);
    }
    for (const auto* entry : sorted_entries(column_data->counter_columns, uid_of)) {
        writer.write_raw_counter_column(counters, group, entry->first, entry->second, false);
    }
    // Only the key is written for a metric event, with no title or description. This includes key
    // 0, the column of sampling hits.
    for (const auto* entry : sorted_entries(column_data->metric_counter_columns, uid_of)) {
        writer.write_token_4(group, entry->second, entry->first);
    }
    for (const auto* entry : sorted_entries(column_data->reason_columns, uid_of)) {
        const auto reason = entry->first;
        // Guards the array access below: reasons 0 to 6 have a name, and 7 or more fails here.
        VANTOR_ASSERT_MSG(reason < off_cpu_column_names.size(), "Invalid context switch reason");
        std::ostringstream description;
        make_off_cpu_description(description);
        print_context_switch_reason_into(description, static_cast<context_switch_reason_t>(reason));
        // The name comes from the table and the description from the printed reason, so a new
        // reason needs both. The value is a time and not a number of samples, hence the plain
        // number type.
        writer.write_column(group, entry->second, "Off-CPU", off_cpu_column_names[reason], description.str(),
                            report::column_type_t::number, false);
    }
}

} // namespace vantor::analysis::profile
