#pragma once

// state.xml: the completion marker and name of a generated database. Its
// version is that of the whole database format: a database whose state.xml
// does not read back counts as absent and is generated again.

#include <cstdint>
#include <string>

namespace vantor::analysis::db {

// The version every generator writes; any other value reads as absent.
inline constexpr std::uint32_t state_metadata_version = 20240819;

// The unit of a database's timestamps.
enum class time_unit_t : std::uint32_t {
    nanoseconds = 0,
    cycles = 1,
};

struct state_metadata_t {
    std::string name;
    std::string edition;
    // Microseconds since 1970-01-01 00:00 UTC when the database was written.
    std::int64_t created = 0;
    // The capture's duration in the database's time unit.
    std::uint64_t stop_time = 0;
    bool time_unit_is_cycles = false;
    bool application_mode = false;
    bool backtraces_enabled = true;

    friend bool operator==(const state_metadata_t&, const state_metadata_t&) = default;
};

} // namespace vantor::analysis::db
