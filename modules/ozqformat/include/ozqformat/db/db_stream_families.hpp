#pragma once

// The record writers with which a database generation builds its pass-two
// state. A family whose writer is not part of this build stays empty: its
// events are routed and their tasks registered, and nothing is written.

#include "ozqformat/db/db_writer_event_consumer.hpp"

namespace vantor::ozqformat::db {

pass_two_stream_families_t make_db_stream_families(db_writer_event_consumer_t& consumer);

} // namespace vantor::ozqformat::db
