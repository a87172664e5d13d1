#pragma once

#include <string>

#include "hoskel/codec/v1/header_data.hpp"

namespace vantor::hoskel::testing {

// Every decoded field of a header but the store bytes, one per line, for
// comparing headers decoded from different renderings.
std::string describe_header(const codec::v1::header_data_t& header);

} // namespace vantor::hoskel::testing
