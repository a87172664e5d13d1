/*
 * Gives the calling thread's kernel id, as gettid reports it.
 */
#include <unistd.h>

#include "db/write/db_lock_strategy.hpp"

namespace vantor::db::write {

std::uint32_t current_thread_id() noexcept {
  return static_cast<std::uint32_t>(::gettid());
}

}  // namespace vantor::db::write
