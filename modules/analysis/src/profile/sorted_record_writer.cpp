#include "analysis/profile/sorted_record_writer.hpp"

namespace vantor::analysis::profile {

// The writers of the report databases on disk, compiled once here.
template class report_node_writer_t<report_root_t>;
template class basic_sorted_record_writer_t<report_root_t>;

} // namespace vantor::analysis::profile
