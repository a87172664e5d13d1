#include "ozqformat/db/db_stream_families.hpp"

#include "ozqformat/db/cam_stream_family.hpp"

namespace vantor::ozqformat::db {

pass_two_stream_families_t make_db_stream_families(db_writer_event_consumer_t& consumer)
{
    pass_two_stream_families_t families;
    families.cam = make_cam_stream_family(consumer);
    return families;
}

} // namespace vantor::ozqformat::db
