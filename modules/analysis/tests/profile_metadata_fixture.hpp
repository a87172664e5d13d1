#pragma once

// Profile metadata written into a report database in memory and read back,
// with the capture's counters, a processor-model table of two rows and an
// image map of hand-made images.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/images/image_metadata.hpp"
#include "analysis/profile/profile_metadata_writer.hpp"
#include "analysis/report/cpu_names.hpp"
#include "analysis/report/image_symbol_source.hpp"
#include "analysis/report/raw_profile_metadata.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "report_db_fixture.hpp"

namespace vantor::analysis::test {

// Installs a processor-model table for one test and restores the previous.
class scoped_processor_table_t {
public:
    explicit scoped_processor_table_t(std::span<const profile::processor_model_t> table)
        : previous_(profile::replace_processor_model_table(table))
    {}
    ~scoped_processor_table_t() { profile::replace_processor_model_table(previous_); }
    scoped_processor_table_t(const scoped_processor_table_t&) = delete;
    scoped_processor_table_t& operator=(const scoped_processor_table_t&) = delete;

private:
    std::span<const profile::processor_model_t> previous_;
};

// Two PMUs: "Test A" knows event 0x08 only, "Test B" calls 0x11 "Clock:
// Cycles".
inline const profile::event_description_t test_a_events[] = {
    {.counter_name = "Test_A_cnt", .title = "Instruction", .name = "Executed", .event_code = 0x08, .has_code = true},
};
inline const profile::event_description_t test_b_events[] = {
    {.counter_name = "Test_B_cnt", .title = "Clock", .name = "Cycles", .event_code = 0x11, .has_code = true},
    {.counter_name = "Test_B_cnt", .title = "Clock", .name = "Other", .event_code = 0x11, .has_code = true},
};
inline const profile::counter_set_t test_a_set{"Test_A", test_a_events};
inline const profile::counter_set_t test_b_set{"Test_B", test_b_events};
inline const std::uint32_t test_a_ids[] = {0x41d03, 0x41d04};
inline const std::uint32_t test_b_ids[] = {0x41d0b};
inline const profile::processor_model_t test_processor_table[] = {
    {"Test_A", "Testfamily", "Test A", std::nullopt, 8, 0, test_a_ids, &test_a_set},
    {"Test_B", "Testfamily", "Test B", std::nullopt, 8, 2, test_b_ids, &test_b_set},
};

// A metric of the capture whose VM 0 entry lists (code, key, type) events.
inline db::read::metric_record_t
make_metric(std::string title, std::string name, std::string counter,
            std::vector<std::tuple<std::uint32_t, std::uint32_t, db::metric_event_type_t>> events)
{
    db::read::metric_record_t metric;
    metric.counter.common.basic_properties.title = std::move(title);
    metric.counter.common.basic_properties.name = std::move(name);
    metric.counter.common.counter_name = std::move(counter);
    auto& vm = metric.per_vm[0];
    for (const auto& [code, key, type] : events) {
        vm.events.insert(code, {"event", key, type});
    }
    return metric;
}

// A counter definition for VM 0.
inline void add_counter(db::read::counters_metadata_t& counters, std::uint32_t key, std::string title, std::string name,
                        std::string counter_name, std::optional<std::uint64_t> event_code = {})
{
    auto counter = std::make_shared<capture_counter_attributes_t>();
    counter->common.basic_properties.title = std::move(title);
    counter->common.basic_properties.name = std::move(name);
    counter->common.basic_properties.description = "about " + counter->common.basic_properties.title;
    counter->common.counter_name = std::move(counter_name);
    if (event_code) {
        counter->common.event_code = static_cast<event_code_t>(*event_code);
    }
    counters.static_counters[key][0] = {std::move(counter), 0};
}

// The records of the samples node of a report database in memory.
struct metadata_db_t {
    memory_report_db_t db;
    std::uint64_t node = db.root.get_or_add_directory(vantor::db::report_root_type_key_t::samples);
    profile::root_metadata_record_sink_t<memory_report_root_t> sink{db.root, node};
    profile::profile_metadata_writer_t writer{sink};

    // Writes a record of any token with the given payload.
    void write_raw(std::uint64_t token, const std::vector<std::uint8_t>& payload)
    {
        auto span = sink.allocate(payload.size() + 1);
        std::copy(payload.begin(), payload.end(), span.begin());
        sink.commit(token, 1);
    }

    // Closes the database and reads its records.
    std::optional<report::raw_profile_metadata_t> read(const db::read::counters_metadata_t& counters,
                                                       const cancellation_predicate_t& cancellation = {})
    {
        db.root.close();
        read_root_ = db.read();
        return report::raw_profile_metadata_t::read(counters, cancellation, *read_root_->page_file(),
                                                    read_root_->find_keyed_records(node));
    }

    // The tokens of the records in stored order.
    std::vector<std::uint64_t> tokens() const
    {
        std::vector<std::uint64_t> result;
        for (const auto& record : read_root_->find_keyed_records(node)) {
            result.push_back(record.key);
        }
        return result;
    }

    // The payloads of the records, for byte checks.
    std::vector<std::span<const std::uint8_t>> payloads() const
    {
        std::vector<std::span<const std::uint8_t>> result;
        for (const auto& record : read_root_->find_keyed_records(node)) {
            result.push_back(read_root_->read(record.offset, record.size));
        }
        return result;
    }

private:
    std::unique_ptr<read_root_t> read_root_;
};

// Images made by hand: symbols and inlined subroutines by uid, each with a
// name and an unmangled name.
class fake_image_source_t final : public report::image_symbol_source_t {
public:
    using names_t = images::symbol_names_t;
    struct image_entry_t {
        std::string name;
        std::string entry_name;
        std::uint64_t hash = 0;
        std::map<std::uint64_t, names_t> symbols;
        std::map<std::uint64_t, names_t> inlined;
    };

    std::map<std::uint64_t, image_entry_t> images;

    std::optional<image_t> find_image(images::image_instance_uid_t uid) const override
    {
        const auto it = images.find(static_cast<std::uint64_t>(uid));
        if (it == images.end()) {
            return std::nullopt;
        }
        return image_t{reinterpret_cast<const images::function_record_map_t*>(&it->second), it->second.name,
                       it->second.entry_name, it->second.hash};
    }

    // Symbol records are stood in for by their names.
    symbol_t get_symbol(const image_t& image, images::symbol_uid_t uid) const override
    {
        if (uid == images::symbol_uid_t::unknown_symbol) {
            return {};
        }
        const auto& names =
            find(entry_of(image).symbols, static_cast<std::uint64_t>(uid), "it != symbols_by_uid.end()");
        return {reinterpret_cast<const images::function_record_t*>(&names), names.name, names.unmangled_name};
    }

    inlined_subroutine_t get_inlined_subroutine(const image_t& image,
                                                images::inlined_subroutine_uid_t uid) const override
    {
        if (uid == images::inlined_subroutine_uid_t::unknown_name) {
            return {};
        }
        const auto& names =
            find(entry_of(image).inlined, static_cast<std::uint64_t>(uid), "it != inlined_subroutines.end()");
        return {&names, names.name, names.unmangled_name};
    }

private:
    static const image_entry_t& entry_of(const image_t& image)
    {
        return *reinterpret_cast<const image_entry_t*>(image.record_map);
    }

    static const names_t& find(const std::map<std::uint64_t, names_t>& map, std::uint64_t uid, const char* failure)
    {
        const auto it = map.find(uid);
        if (it == map.end()) {
            throw assertion_failure_t(failure, VANTOR_CURRENT_LOCATION());
        }
        return it->second;
    }
};

} // namespace vantor::analysis::test
