#include "elfdwarf/detail/line_rows.hpp"

#include <algorithm>

namespace vantor::elfdwarf::detail {

void build_line_ranges(std::vector<line_row_t>& rows, const cancellation_callable_t& cancelled)
{
    // Rows that their own sequence ends at the address where they start
    // cover nothing. Dropped while each sequence is still in one piece, they
    // cannot reopen a range once the sort has moved the end row before them.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].end_sequence) {
            while (kept > 0 && !rows[kept - 1].end_sequence && rows[kept - 1].start == rows[i].start) {
                --kept;
            }
        }
        rows[kept++] = rows[i];
    }
    rows.resize(kept);

    std::stable_sort(rows.begin(), rows.end(), [](const line_row_t& a, const line_row_t& b) {
        return a.start < b.start || (a.start == b.start && a.end_sequence && !b.end_sequence);
    });

    std::size_t written = 0;
    bool open = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (cancelled()) {
            throw cancel_exception_t();
        }
        const line_row_t row = rows[i];
        if (open) {
            rows[written - 1].end = row.start;
        }
        if (row.source_file_uid == source_file_uid_t::none || row.line_no == 0) {
            open = false;
            continue;
        }
        if (open && !row.end_sequence && row.source_file_uid == rows[written - 1].source_file_uid &&
            row.line_no == rows[written - 1].line_no) {
            continue;
        }
        const line_row_t range{row.start, row.start, row.source_file_uid, row.line_no, false};
        if (written > 0 && rows[written - 1].start == rows[written - 1].end) {
            rows[written - 1] = range;
        } else {
            rows[written++] = range;
        }
        open = !row.end_sequence;
    }
    if (open) {
        rows[written - 1].end = open_end;
    }
    rows.resize(written);
}

} // namespace vantor::elfdwarf::detail
