#pragma once

// summary.txt: a short plain-text account of a capture, written beside the
// metadata documents of the database generated from it, for people to read.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "analysis/capture_summary.hpp"
#include "analysis/db/device_metadata.hpp"

namespace vantor::analysis {

// Creates or truncates directory / "summary.txt": the capture's duration,
// the metadata records, the target's clock readings (the wall clock as local
// time), the summary attributes per VM and every VM's cores. Texts are
// written byte for byte. Fails as binary_file_sink_t does when the file
// cannot be created, written or closed.
void write_summary_txt(const std::filesystem::path& directory, std::int64_t duration, const db::device_cpus_t& cores,
                       const std::optional<ozqformat::pass_one::first_summary_t>& first_summary,
                       const ozqformat::pass_one::summary_attributes_t& attributes,
                       const ozqformat::pass_one::metadata_records_t& metadata);

} // namespace vantor::analysis
