/*
 * Keeps returned staging windows on one process-wide stack behind a mutex; the window returned
 * last is handed out first.
 */
#include "db/write/staging_window_pool.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace vantor::db::write {
namespace {

struct pool_t {
    // Room for a full pool up front, so push_back in the noexcept give-back never has to allocate.
    pool_t() { windows.reserve(max_pooled_staging_windows); }

    std::mutex mutex;
    std::vector<staging_window_t> windows;
};

pool_t& pool()
{
    static pool_t instance;
    return instance;
}

} // namespace

staging_window_t take_staging_window()
{
    auto& p = pool();
    {
        std::lock_guard lock(p.mutex);
        if (!p.windows.empty()) {
            auto window = std::move(p.windows.back());
            p.windows.pop_back();
            return window;
        }
    }
    // Reached with the lock released, so an allocation holds up no other thread.
    return new_staging_window();
}

void give_back_staging_window(staging_window_t window) noexcept
{
    if (!window) {
        return;
    }
    auto& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.windows.size() < max_pooled_staging_windows) {
        p.windows.push_back(std::move(window));
    }
}

} // namespace vantor::db::write
