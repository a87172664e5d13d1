#pragma once

// The record writer of the annotation events (kinds 2 to 10): bookmarks,
// channel texts, names and visual annotations become records of the VM's
// annotation stream as they come; async and flame annotations go through
// their trackers, which the end of the replay closes.

#include <memory>

#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/db/pass_two_stream_families.hpp"

namespace vantor::ozqformat::db {

// Over the consumer's annotation stream set and its group name table.
std::unique_ptr<annotation_stream_family_t> make_annotation_stream_family(db_writer_event_consumer_t& consumer);

} // namespace vantor::ozqformat::db
