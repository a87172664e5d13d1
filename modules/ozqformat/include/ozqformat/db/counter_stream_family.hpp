#pragma once

// The record writers of the counter, activity and idle events (kinds 0, 1,
// 17 and 18): a series' first value looks up its definition by key kind,
// creates its stream and consumer, or decides once that it has none, and
// notes the key for counters.xml.
//
// | kind                  | definition                 | values root | activity root |
// | 0 userspace annotation| dynamic (key, 0)           | 7           | 0             |
// | 1 atrace              | none needed                | 9           | none          |
// | 2 static counter      | the capture's counters     | 8           | 1             |
// | 3 metric event        | the VM's metric events     | 16          | none          |
// | 4 kernel annotation   | dynamic (key, 4)           | 10          | 3             |
//
// The directory under the root is the key widened unsigned for kinds 0, 1
// and 4, with its sign for kinds 2 and 3.

#include <cstdint>
#include <memory>
#include <optional>

#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/db/pass_two_stream_families.hpp"

namespace vantor::ozqformat::db {

// Over the consumer's counter and idle stream sets and its counter key
// registry.
std::unique_ptr<counter_stream_family_t> make_counter_stream_family(db_writer_event_consumer_t& consumer);

// The root keys of a series kind's value and activity streams (none for
// kinds without activity streams).
db_root_type_key_t counter_values_root_key(events::counter_key_kind_t kind);
std::optional<db_root_type_key_t> activity_root_key(events::counter_key_kind_t kind);

} // namespace vantor::ozqformat::db
