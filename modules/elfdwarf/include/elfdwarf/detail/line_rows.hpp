#pragma once

// The rows of an image's line tables turned into address ranges, each naming
// one source line.

#include <vector>

#include "elfdwarf/detail/extraction_records.hpp"
#include "elfdwarf/image_progress.hpp"

namespace vantor::elfdwarf::detail {

// The rows come in unit and row order, each sequence in one piece. Drops the
// rows a sequence ends at their own address, sorts the rest by address (at
// one address, end-of-sequence rows first, so that a sequence ending where
// another unit's begins cannot erase the other's first row) and compacts
// them in place into ranges: rows that
// continue the same line are merged, a row without a file or line ends the
// open range, an empty range is replaced by the next one, and a range still
// open at the end reaches the end of the address space. Throws
// cancel_exception_t when `cancelled` turns true.
void build_line_ranges(std::vector<line_row_t>& rows, const cancellation_callable_t& cancelled);

} // namespace vantor::elfdwarf::detail
