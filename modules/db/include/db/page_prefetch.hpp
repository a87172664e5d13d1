#pragma once

#include <cstdint>
#include <span>

namespace vantor::db {

// Asks the system to read the pages of a mapping ahead of the walk over it;
// only a hint, so its result is ignored.
void prefetch_pages(std::span<const std::uint8_t> mapped) noexcept;

} // namespace vantor::db
