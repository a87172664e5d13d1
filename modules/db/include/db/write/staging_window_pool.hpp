#pragma once

// Memory for the staging windows of report databases, kept for reuse across
// databases: on the virtual machines we run on, touching fresh pages costs
// more than the copying the windows save, so a window is allocated once per
// process and then passed from database to database.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantor::db::write {

// The bytes a window stages, and how many windows the pool keeps at most.
inline constexpr std::size_t staging_window_size = 0x40000; // 256 KiB
inline constexpr std::size_t max_pooled_staging_windows = 16;

using staging_window_t = std::unique_ptr<std::uint8_t[]>;

// A new window; uninitialised, since only staged bytes and their padding
// are ever written from it.
inline staging_window_t new_staging_window()
{
    return staging_window_t(new std::uint8_t[staging_window_size]);
}

// A window kept by the pool, else a new one. Thread-safe.
staging_window_t take_staging_window();

// Keeps a window for the next taker while the pool has room, else frees it.
// Thread-safe; a null window is ignored.
void give_back_staging_window(staging_window_t window) noexcept;

} // namespace vantor::db::write
