/*
 * Builds the stream families for one consumer, covering counters, annotations, CAM, backtraces and
 * SPE. The same consumer is passed by reference to all five, and the SPE writer calls back into it
 * later, so it must outlive the returned set.
 */
#include "ozqformat/db/db_stream_families.hpp"

#include <memory>

#include "ozqformat/db/annotation_stream_family.hpp"
#include "ozqformat/db/backtrace_stream_writer.hpp"
#include "ozqformat/db/cam_stream_family.hpp"
#include "ozqformat/db/counter_stream_family.hpp"
#include "ozqformat/db/spe_stream_writer.hpp"

namespace vantor::ozqformat::db {

pass_two_stream_families_t make_db_stream_families(db_writer_event_consumer_t& consumer)
{
    pass_two_stream_families_t families;
    families.counters = make_counter_stream_family(consumer);
    families.annotations = make_annotation_stream_family(consumer);
    families.cam = make_cam_stream_family(consumer);
    families.backtraces = std::make_unique<backtrace_stream_writer_t>(consumer);
    families.spe = std::make_unique<spe_stream_writer_t>(consumer);
    return families;
}

} // namespace vantor::ozqformat::db
