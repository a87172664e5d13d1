/*
 * Turns the metadata records of a stored profile into column descriptions and symbol definitions,
 * in two stages. raw_profile_metadata_t::read walks the keyed records, and stream_reader_t decodes
 * their payloads into the result: columns are finished at once, with metric events named through
 * an index built from the counters metadata, while symbols stay uids and plain strings.
 * make_profile_metadata later looks those uids up in an image symbol source and builds one map of
 * definitions. The gap between the stages lets a caller load the images that read collected. The
 * second stage moves data out of the raw object, so it can run only once on it.
 */
#include "analysis/report/raw_profile_metadata.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/images/image_metadata.hpp"
#include "analysis/report/cpu_names.hpp"
#include "analysis/report/image_symbol_source.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/xml_text.hpp"
#include "analysis/db/codec/field_readers.hpp"
#include "db/read/db_page_file.hpp"

namespace vantor::analysis::report {
namespace {

using profile::backtrace_column_uid_t;
using profile::global_symbol_uid_t;
using profile::profiling_report_group_t;
using vantor::db::codec::read_flag;
using vantor::db::codec::read_packed;
using vantor::db::codec::read_string;

using group_info_t = profile_metadata_t::per_group_column_info_t;

// What the capture's metrics say of one event, by its counter key.
struct metric_event_entry_t {
    // Indices into the capture's metrics.
    std::vector<std::size_t> metrics;
    // The type and the code are taken from the first metric that uses the key;
    // make_metric_event_index asserts that later metrics agree with them.
    analysis::db::metric_event_type_t type = analysis::db::metric_event_type_t::none;
    std::uint64_t code = 0;
};

using metric_event_index_t = input_map_t<std::uint32_t, metric_event_entry_t>;

// Turns the counters metadata around, from events listed per metric to metrics listed per event
// key. If metrics 0 and 2 both use key 5, the entry for 5 holds {0, 2}, in ascending order because
// the metrics are visited by index.
metric_event_index_t make_metric_event_index(const analysis::db::read::counters_metadata_t& counters)
{
    metric_event_index_t index;
    for (std::size_t m = 0; m < counters.metrics.size(); ++m) {
        // Metrics are written for VM 0 only; one without that entry is not a
        // capture this reader can name.
        const auto& vm_entry = counters.metrics[m].per_vm.at(0);
        for (const auto& [code, event] : vm_entry.events) {
            const std::uint64_t event_code = code;
            // try_emplace leaves an existing entry alone, so the first metric with this key
            // creates the entry with itself as sole member and later ones only append their index
            // below.
            const auto [it, inserted] = index.try_emplace(event.key, metric_event_entry_t{{m}, event.type, event_code});
            if (!inserted) {
                // One key must stand for one event. If two metrics gave different codes or types
                // for it, the column's name and its return event mark would depend on which metric
                // came first.
                const auto existing_code = it->second.code;
                const auto existing_type = it->second.type;
                VANTOR_ASSERT(existing_code == event_code);
                VANTOR_ASSERT_MSG(existing_type == event.type, "existing_type == event_properties.event_type");
                it->second.metrics.push_back(m);
            }
        }
    }
    return index;
}

// Blank: every byte a control character or the space (0x00 to 0x20, as
// unsigned). Bytes of UTF-8 characters are never blank.
bool is_blank(std::string_view text) noexcept
{
    // all_of is true for an empty range, so an empty text counts as blank too;
    // read_raw_counter_column relies on this for absent titles and names.
    return std::all_of(text.begin(), text.end(), [](char c) { return xml::is_blank(c); });
}

// The fields after the texts of a column record.
struct column_kind_t {
    // The order of these fields matters: read_metric_event_column fills the struct by position for
    // the sample count column.
    column_type_t type;
    column_colour_preference_t colour;
    bool default_visible;
    bool compatible_with_code_views;
    bool raw_counter;
};

// Takes the span by reference because the field readers consume it from the front; the caller's
// span then stands after these five fields. The order of the reads is the stored layout and cannot
// be changed alone.
column_kind_t read_column_kind(byte_span_t& payload)
{
    column_kind_t kind{};
    kind.type = read_packed<column_type_t>(payload);
    kind.colour = read_packed<column_colour_preference_t>(payload);
    kind.default_visible = read_flag(payload);
    kind.compatible_with_code_views = read_flag(payload);
    kind.raw_counter = read_flag(payload);
    return kind;
}

// A raw counter column is never visible by default.
column_info_t make_column(std::string cpu_name, std::string category, std::string name, std::string description,
                          const column_kind_t& kind)
{
    // raw_counter decides two things here: the hierarchy tag, and that the stored default_visible
    // is overridden. A record with both flags set gives a hidden column.
    return column_info_t(
        std::move(cpu_name), std::move(category), std::move(name), std::move(description), std::nullopt, kind.type,
        kind.raw_counter ? column_hierarchy_group_tag_t::raw_counter : column_hierarchy_group_tag_t::ordinary,
        kind.colour, kind.default_visible && !kind.raw_counter, kind.compatible_with_code_views);
}

// A column uid may occur once per group. try_emplace would keep the first column silently, so the
// result is asserted; the failure text comes from the caller.
void insert_column(group_info_t& info, backtrace_column_uid_t uid, column_info_t column, const char* failure)
{
    const bool inserted = info.columns.try_emplace(uid, std::move(column)).second;
    VANTOR_ASSERT_MSG(inserted, failure);
}

// Decodes one record at a time into the result it was given. It keeps references to the counters
// and the result, so both must outlive it, which holds in read, where the reader is a local beside
// the result.
class stream_reader_t {
public:
    // The event index is built once here, before any record is read, so inconsistent counters
    // metadata fails even when no metric event column follows.
    stream_reader_t(const analysis::db::read::counters_metadata_t& counters, raw_profile_metadata_t& result)
        : counters_(counters), result_(result), metric_events_(make_metric_event_index(counters))
    {}

    // Dispatches on the token. The payload is a span by value, so whatever a case consumes or
    // leaves unread has no effect on the next record. A case must read its fields in stored order,
    // even those it drops.
    void read_record(profile_metadata_token_t token, byte_span_t payload)
    {
        switch (token) {
        case profile_metadata_token_t::unknown_image_symbol:
            result_.unknown_image_symbols.insert(read_packed<global_symbol_uid_t>(payload));
            return;
        case profile_metadata_token_t::kernel_symbol: {
            kernel_symbol_record_t record;
            record.uid = read_packed<global_symbol_uid_t>(payload);
            // The value is dropped, but the read has to stay: it moves the span on to the module
            // name.
            read_packed<std::uint64_t>(payload); // the VM, for completeness
            record.module_name = read_string(payload);
            record.symbol_name = read_string(payload);
            record.address = read_packed<std::uint64_t>(payload);
            result_.kernel_symbols.push_back(std::move(record));
            return;
        }
        case profile_metadata_token_t::image_symbol: {
            image_symbol_record_t record;
            record.uid = read_packed<global_symbol_uid_t>(payload);
            record.inlined_into = read_packed<global_symbol_uid_t>(payload);
            record.image = read_packed<images::image_instance_uid_t>(payload);
            record.symbol = read_packed<images::symbol_uid_t>(payload);
            record.inlined = read_packed<images::inlined_subroutine_uid_t>(payload);
            result_.image_symbols.push_back(record);
            return;
        }
        case profile_metadata_token_t::jitted_symbol: {
            jitted_symbol_record_t record;
            record.uid = read_packed<global_symbol_uid_t>(payload);
            record.jitted_symbol_uid = read_packed<std::uint64_t>(payload);
            record.entry_uid = read_packed<std::uint64_t>(payload);
            result_.jitted_symbols.push_back(record);
            return;
        }
        case profile_metadata_token_t::image: {
            // The uid comes first in the payload and becomes the map key, so it is read before the
            // record's own fields.
            const auto uid = read_packed<images::image_instance_uid_t>(payload);
            image_record_t record;
            record.image_name = read_string(payload);
            record.entry_name = read_string(payload);
            record.image_hash = read_packed<std::uint64_t>(payload);
            // A repeated image uid is no failure, unlike a repeated column uid: the first record
            // stays and the later one is dropped.
            result_.images.try_emplace(uid, std::move(record));
            return;
        }
        case profile_metadata_token_t::column:
            read_column(payload);
            return;
        case profile_metadata_token_t::metric_event_column:
            read_metric_event_column(payload);
            return;
        case profile_metadata_token_t::raw_counter_column:
            read_raw_counter_column(payload);
            return;
        }
        // Reached by a value that passed the range check in read but matches no case above.
        VANTOR_FAIL("Unexpected metadata token");
    }

private:
    // operator[] creates the group's entry on first use, so a group appears in the result as soon
    // as something asks for it here.
    group_info_t& group_info(profiling_report_group_t group) { return result_.per_group_column_info[group]; }

    // For columns without a processor name; it passes an empty one to make_column.
    void add_column(profiling_report_group_t group, backtrace_column_uid_t uid, std::string category, std::string name,
                    std::string description, const column_kind_t& kind)
    {
        insert_column(group_info(group), uid,
                      make_column({}, std::move(category), std::move(name), std::move(description), kind), "inserted");
    }

    // An ordinary column carries all its texts in the record, so nothing is looked up in the
    // counters metadata.
    void read_column(byte_span_t payload)
    {
        const auto group = read_packed<profiling_report_group_t>(payload);
        const auto uid = read_packed<backtrace_column_uid_t>(payload);
        auto category = read_string(payload);
        auto name = read_string(payload);
        auto description = read_string(payload);
        const auto kind = read_column_kind(payload);
        add_column(group, uid, std::move(category), std::move(name), std::move(description), kind);
    }

    // The record holds only group, uid and event key; the texts are composed here from the metrics
    // that use the event. Key 0 is set apart for the sample count and is not looked up in the
    // index.
    void read_metric_event_column(byte_span_t payload)
    {
        const auto group = read_packed<profiling_report_group_t>(payload);
        const auto uid = read_packed<backtrace_column_uid_t>(payload);
        const auto key = read_packed<std::uint32_t>(payload);
        if (key == 0) {
            auto& info = group_info(group);
            // A group has at most one sample count column. The uid still being invalid shows that
            // none has been recorded yet.
            VANTOR_ASSERT_MSG(info.metric_sample_counter_uid == backtrace_column_uid_t::invalid,
                              "info.metric_sample_counter_uid == profile::backtrace_column_uid_t::invalid");
            info.metric_sample_counter_uid = uid;
            // In field order: type, colour preference, visible by default, compatible with code
            // views, and not a raw counter. With the last one true, make_column would hide the
            // column.
            add_column(group, uid, "Metrics", "Sample Count", "The number of samples collected for this function",
                       {column_type_t::sample_counter, column_colour_preference_t::higher_is_worse, true, true, false});
            return;
        }
        // The index is const and at() adds nothing, so a key that no metric uses is not given an
        // empty entry here.
        const metric_event_entry_t& event = metric_events_.at(key);
        auto& info = group_info(group);
        // Guards the event key within the group, while insert_column below guards the column uid.
        // Both checks are needed, since two records could share a key under different uids.
        const bool inserted = info.metric_event_columns.try_emplace(key, uid).second;
        VANTOR_ASSERT(inserted);

        // Sets drop the repeats that arise when several metrics share a processor or an event
        // name, and they sort the members, so the texts do not depend on the order of the metrics.
        std::set<std::string> metric_labels;
        std::set<std::string> cpu_names;
        std::set<std::string> event_names;
        for (const auto m : event.metrics) {
            const auto& properties = counters_.metrics[m].counter.common;
            metric_labels.insert(properties.basic_properties.title + ": " + properties.basic_properties.name);
            // There are three outcomes: a known model gives its display name and perhaps an event
            // name, an unknown model with a canonical name gives that name, and otherwise the
            // metric adds no processor at all.
            const auto match = profile::find_processor_model(properties.counter_name, true);
            if (match.model != nullptr) {
                cpu_names.emplace(match.model->display_name);
                if (match.model->counter_set != nullptr) {
                    const auto& events = match.model->counter_set->events;
                    // has_code is tested first so that an entry without a code cannot match
                    // through whatever its event_code holds. The first match wins within one
                    // model; different models may add different names.
                    const auto found = std::find_if(events.begin(), events.end(), [&](const auto& e) {
                        return e.has_code && e.event_code == event.code;
                    });
                    if (found != events.end()) {
                        event_names.insert(std::string(found->title) + ": " + std::string(found->name));
                    }
                }
            } else if (!match.canonical_name.empty()) {
                cpu_names.insert(match.canonical_name);
            }
        }

        std::string name;
        // Without a known name the code itself is shown, so 0x3c gives "Event 0x3c". With the
        // names "A: x" and "B: y" the column is called "A: x / B: y".
        if (event_names.empty()) {
            std::ostringstream text;
            text << "Event 0x" << std::hex << event.code;
            name = text.str();
        } else {
            for (const auto& event_name : event_names) {
                name += (name.empty() ? "" : " / ") + event_name;
            }
        }
        // With code 0x3c, no event name and a single metric "T: n" the text reads: Total count for
        // PMU event 0x3c. This event is used as part of the "T: n" metric.
        std::ostringstream description;
        description << "Total count for PMU event 0x" << std::hex << event.code << std::dec;
        if (!event_names.empty()) {
            description << ", which is " << (event_names.size() > 1 ? "events " : "event ");
            join_quoted(event_names, description);
        }
        description << ". This event is used as part of the ";
        join_quoted(metric_labels, description);
        description << (metric_labels.size() > 1 ? " metrics." : " metric.");
        // Only two or more processors are listed in the text. A single one goes into the column's
        // own processor field below, and with none both places stay empty.
        if (cpu_names.size() > 1) {
            description << " This event is associated with the ";
            join_quoted(cpu_names, description);
            description << " cpus.";
        }
        std::string cpu_name = cpu_names.size() == 1 ? *cpu_names.begin() : std::string();

        // Built directly rather than through make_column, because the record has no kind fields:
        // an event column is a plain number, tagged as a raw counter and hidden by default.
        insert_column(info, uid,
                      column_info_t(std::move(cpu_name), "Raw Counters", std::move(name), description.str(),
                                    std::nullopt, column_type_t::number, column_hierarchy_group_tag_t::raw_counter,
                                    column_colour_preference_t::none, false, false),
                      "cinserted");
        // Return events are also noted by column uid, so they can be found without going back to
        // the counters metadata. This comes after the insertion, so the uid noted belongs to a
        // column that exists.
        if (event.type == analysis::db::metric_event_type_t::ret) {
            info.return_event_columns.insert(uid);
        }
    }

    // Unlike a metric event column, this record brings its own texts, and the processor name is
    // taken as stored.
    void read_raw_counter_column(byte_span_t payload)
    {
        const auto group = read_packed<profiling_report_group_t>(payload);
        const auto uid = read_packed<backtrace_column_uid_t>(payload);
        auto cpu_name = read_string(payload);
        auto title = read_string(payload);
        auto counter_name = read_string(payload);
        auto description = read_string(payload);
        const auto kind = read_column_kind(payload);
        // The cpu id and the event code that follow are not needed here.

        auto& info = group_info(group);
        std::string name;
        // Title "Cache" with name "misses" gives "Cache: misses"; a blank name leaves "Cache" and
        // a blank title leaves "misses". Both blank is a failure, since the column would have no
        // name.
        if (!is_blank(title)) {
            name = is_blank(counter_name) ? std::move(title) : title + ": " + counter_name;
        } else {
            VANTOR_ASSERT_MSG(!is_blank(counter_name), "!is_blank(counter_name)");
            name = std::move(counter_name);
        }
        insert_column(info, uid, make_column(std::move(cpu_name), {}, std::move(name), std::move(description), kind),
                      "inserted");
    }

    // metric_events_ holds indices into the metrics of this object, so the two must stem from the
    // same counters metadata.
    const analysis::db::read::counters_metadata_t& counters_;
    raw_profile_metadata_t& result_;
    const metric_event_index_t metric_events_;
};

// The names of an image's definitions: the archive member when there is one.
// Each image's name is made once, however many definitions it holds.
class image_names_t {
public:
    // The first call for a uid fixes the name; later calls with that uid return it whatever image
    // they pass. The member name is preferred, and the image name stands in when it is empty.
    const shared_text_t& of(images::image_instance_uid_t uid, const image_symbol_source_t::image_t& image)
    {
        const auto [entry, added] = by_image_.try_emplace(uid);
        if (added) {
            entry->second = shared_text_t(std::string(image.entry_name.empty() ? image.image_name : image.entry_name));
        }
        return entry->second;
    }

    // The module name must outlive this set.
    const shared_text_t& of_kernel_module(std::string_view module_name)
    {
        // The key is a view into the caller's string, not a copy, hence the rule on lifetime
        // above.
        const auto [entry, added] = kernel_modules_.try_emplace(module_name);
        if (added) {
            // An empty module name means the kernel itself and gives "kernel"; a module such as
            // "ext4" gives "ext4.ko".
            entry->second =
                shared_text_t(module_name.empty() ? std::string("kernel") : std::string(module_name) + ".ko");
        }
        return entry->second;
    }

private:
    input_map_t<images::image_instance_uid_t, shared_text_t> by_image_;
    input_map_t<std::string_view, shared_text_t> kernel_modules_;
};

// Works for symbols and inlined subroutines alike. The unmangled name is preferred, and the stored
// name is used when there is none.
template <class named_t>
std::string name_of(const named_t& named)
{
    return std::string(named.unmangled_name.empty() ? named.name : named.unmangled_name);
}

// The four kinds of symbol records share one map, so a uid must be unique across all of them and
// not just within its own kind.
void insert_definition(profile_metadata_t::symbol_definition_map_t& definitions, global_symbol_uid_t uid,
                       symbol_definition_t definition)
{
    const bool inserted = definitions.try_emplace(uid, std::move(definition)).second;
    VANTOR_ASSERT_MSG(inserted, "Duplicate symbol uid detected");
}

// An image that is missing and one without a record map fail alike, so callers may use record_map
// without testing it.
image_symbol_source_t::image_t find_record_map(const image_symbol_source_t& image_source,
                                               images::image_instance_uid_t uid)
{
    const auto image = image_source.find_image(uid);
    const bool found = image.has_value() && image->record_map != nullptr;
    VANTOR_ASSERT_MSG(found, "functions_record_map != nullptr");
    return *image;
}

} // namespace

// Decodes the records in the order given. Cancellation is looked at before each one and gives
// nullopt, dropping what was decoded so far; with no records the result is empty but present.
std::optional<raw_profile_metadata_t> raw_profile_metadata_t::read(
    const analysis::db::read::counters_metadata_t& counters, const cancellation_predicate_t& cancellation,
    const vantor::db::read::db_page_mmap_file_t& data, std::span<const vantor::db::keyed_record_t> records)
{
    raw_profile_metadata_t result;
    stream_reader_t reader(counters, result);
    for (const auto& record : records) {
        if (cancellation.is_cancelled()) {
            return std::nullopt;
        }
        // Checked before the payload is touched: an unknown token is no
        // metadata at all.
        if (record.key > static_cast<std::uint64_t>(profile_metadata_token_t::image)) {
            VANTOR_FAIL("Unexpected metadata token");
        }
        reader.read_record(static_cast<profile_metadata_token_t>(record.key), data.read(record.offset, record.size));
    }
    return result;
}

profile_metadata_t raw_profile_metadata_t::make_profile_metadata(const image_symbol_source_t& image_source)
{
    // A moved-from map is valid but its contents are unspecified; the clear makes it certainly
    // empty.
    auto columns = std::move(per_group_column_info);
    per_group_column_info.clear();

    profile_metadata_t::symbol_definition_map_t definitions;
    image_names_t image_names;
    for (const auto uid : unknown_image_symbols) {
        // Nothing is known of these symbols but the uid, which also serves as the outer uid. They
        // still get a definition, so a lookup by uid finds them.
        insert_definition(definitions, uid, {uid, {}, {}, {}, false, nullptr, nullptr, nullptr});
    }
    for (auto& record : kernel_symbols) {
        symbol_definition_t definition;
        definition.outer_uid = record.uid;
        definition.image_name = image_names.of_kernel_module(record.module_name);
        // Only the symbol name is moved out. The module name has to stay where it is, because
        // image_names keeps a view of it as a key.
        definition.symbol_name = std::move(record.symbol_name);
        definition.kernel = true;
        insert_definition(definitions, record.uid, std::move(definition));
    }
    for (const auto& record : image_symbols) {
        // Looked up even when both the symbol and the subroutine are unknown, since the definition
        // still needs the image's name and record map.
        const auto image = find_record_map(image_source, record.image);
        symbol_definition_t definition;
        // The two parts are independent: a record may name a symbol, an inlined subroutine, both
        // or neither. An unknown part leaves its fields as the definition starts out.
        if (record.symbol != images::symbol_uid_t::unknown_symbol) {
            const auto symbol = image_source.get_symbol(image, record.symbol);
            definition.symbol = symbol.record;
            definition.symbol_name = name_of(symbol);
        }
        if (record.inlined != images::inlined_subroutine_uid_t::unknown_name) {
            const auto inlined = image_source.get_inlined_subroutine(image, record.inlined);
            definition.inlined_subroutine = inlined.record;
            definition.inlined_name = name_of(inlined);
        }
        // Inlined code points at the function that holds it, other code at itself: uid 12 inlined
        // into 7 gets outer uid 7, while uid 7 with an unknown inlined_into gets 7.
        definition.outer_uid = record.inlined_into != global_symbol_uid_t::unknown ? record.inlined_into : record.uid;
        definition.image_name = image_names.of(record.image, image);
        definition.function_record_map = image.record_map;
        insert_definition(definitions, record.uid, std::move(definition));
    }
    // The jitdump image is asked for only when a record needs it, because find_record_map fails
    // when it is absent and a capture without jitted code may have none.
    if (!jitted_symbols.empty()) {
        const auto image = find_record_map(image_source, images::image_instance_uid_t::jitdump);
        for (const auto& record : jitted_symbols) {
            symbol_definition_t definition;
            // Zero means that the symbol was not resolved; the definition is still made, without a
            // name.
            if (record.jitted_symbol_uid != 0) {
                const auto symbol =
                    image_source.get_symbol(image, static_cast<images::symbol_uid_t>(record.jitted_symbol_uid));
                definition.symbol = symbol.record;
                definition.symbol_name = name_of(symbol);
            }
            definition.outer_uid = record.uid;
            definition.image_name = image_names.of(images::image_instance_uid_t::jitdump, image);
            definition.function_record_map = image.record_map;
            insert_definition(definitions, record.uid, std::move(definition));
        }
    }
    return profile_metadata_t(std::move(definitions), std::move(columns));
}

// Writes the members in the set's order, with commas between them and "and" before the last: "a",
// "b" and "c". Two members give "a" and "b", one stands alone, and an empty set writes nothing.
void join_quoted(const std::set<std::string>& members, std::ostream& out)
{
    std::size_t i = 0;
    for (const auto& member : members) {
        if (i != 0) {
            out << (i + 1 == members.size() ? " and " : ", ");
        }
        out << '"' << member << '"';
        ++i;
    }
}

} // namespace vantor::analysis::report
