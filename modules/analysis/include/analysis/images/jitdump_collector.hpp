#pragma once

// Fetching the JIT dump files that the profiled processes wrote
// (jit-<pid>.dump) from directories named by the user into the report's
// jitdumps directory, where the JIT dump reader finds them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_layout.hpp"
#include "core/types/input_hash.hpp"

namespace vantor {
class cancellation_predicate_t;
}

namespace vantor::analysis::images {

class jitdump_collector_t {
public:
    virtual ~jitdump_collector_t() = default;

    // Copies every "jit*.dump" file directly inside the directories whose
    // name carries one of the process ids into the jitdumps directory,
    // never over an existing file. Returns the destination paths, those
    // already present included. The recorded jitdump paths are not
    // consulted.
    virtual std::set<std::filesystem::path> collect(const input_set_t<std::string>& recorded_jitdump_paths,
                                                    const std::set<std::int32_t>& process_ids,
                                                    const capture_directory_t& layout,
                                                    const cancellation_predicate_t& cancellation) const = 0;
};

// Null for an empty list.
std::unique_ptr<jitdump_collector_t> make_jitdump_collector(std::vector<std::filesystem::path> directories);

// The process id a JIT dump file name carries: its one run of decimal digits
// (no other digit before or after it), when it fits a signed 32-bit number.
std::optional<std::int32_t> jitdump_process_id(std::string_view file_name);

} // namespace vantor::analysis::images
