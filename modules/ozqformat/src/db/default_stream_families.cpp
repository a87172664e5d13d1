/*
 * Supplies the default stream families by passing the consumer straight on to
 * make_db_stream_families.
 */
#include "ozqformat/db/default_stream_families.hpp"

#include "ozqformat/db/db_stream_families.hpp"

namespace vantor::ozqformat::db {

pass_two_stream_families_t make_pass_two_stream_families(db_writer_event_consumer_t& consumer)
{
    return make_db_stream_families(consumer);
}

} // namespace vantor::ozqformat::db
