#pragma once

// The backtrace streams of the capture database (root key 5, VM 0's
// directory, one stream per thread) as the hoskel walk writes them: samples
// of one frame, written as they come.

#include <memory>

#include "hoskel/capture/v1/capture_db_streams.hpp"

namespace vantor::hoskel::capture::v1 {

std::unique_ptr<backtrace_sample_writer_t> make_capture_backtrace_writer(capture_root_t& root);

} // namespace vantor::hoskel::capture::v1
