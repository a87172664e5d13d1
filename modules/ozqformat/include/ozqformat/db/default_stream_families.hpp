#pragma once

// The record writers a generation runs with: one line per family that is
// built; a family left empty writes nothing.

#include "ozqformat/db/db_writer_event_consumer.hpp"

namespace vantor::ozqformat::db {

pass_two_stream_families_t make_pass_two_stream_families(db_writer_event_consumer_t& consumer);

} // namespace vantor::ozqformat::db
