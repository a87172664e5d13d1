/*
 * Counts heap allocations through the sanitizer runtime's malloc hook. The counters are
 * process-wide: making a guard zeroes them, and while a guard lives each hooked allocation adds to
 * the total and may raise the largest size. A trigger arms one exact size, whose first allocation
 * runs the trigger's action. If the hooks cannot be installed, available() returns false and the
 * counters stay at zero.
 */
#include "testing/allocation_guard.hpp"

#include <atomic>

// Weak, so that a program without a sanitizer runtime still links; the function's address is then
// null, which install_hooks() tests before calling it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*)) __attribute__((weak));

namespace vantor::testing {
namespace {

std::atomic<int> active_guards{0};
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> total{0};

// The armed trigger: its size (0: none), action and context.
std::atomic<std::size_t> trigger_size{0};
void (*trigger_action)(void*) = nullptr;
void* trigger_context = nullptr;
std::atomic<bool> trigger_fired{false};

void on_malloc(const volatile void*, std::size_t size)
{
    // The exchange comes before the action runs, so one thread wins it, and an allocation of the
    // same size made by the action itself does not start it again.
    if (size != 0 && trigger_size.load(std::memory_order_acquire) == size &&
        !trigger_fired.exchange(true, std::memory_order_acq_rel)) {
        trigger_action(trigger_context);
    }
    if (active_guards.load(std::memory_order_relaxed) == 0) {
        return;
    }
    total.fetch_add(size, std::memory_order_relaxed);
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this size is stored or another
    // thread has stored one at least as large.
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void on_free(const volatile void*)
{}

// The runtime keeps a handful of hook slots and cannot remove one: install once.
bool install_hooks()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    return installed;
}

} // namespace

allocation_guard_t::allocation_guard_t()
{
    install_hooks();
    largest.store(0, std::memory_order_relaxed);
    total.store(0, std::memory_order_relaxed);
    active_guards.fetch_add(1, std::memory_order_relaxed);
}

allocation_guard_t::~allocation_guard_t()
{
    active_guards.fetch_sub(1, std::memory_order_relaxed);
}

bool allocation_guard_t::available() noexcept
{
    return install_hooks();
}

std::size_t allocation_guard_t::largest_allocation() const noexcept
{
    return largest.load(std::memory_order_relaxed);
}

std::size_t allocation_guard_t::allocated_bytes() const noexcept
{
    return total.load(std::memory_order_relaxed);
}

allocation_trigger_t::allocation_trigger_t(std::size_t size, void (*action)(void*), void* context)
{
    install_hooks();
    trigger_action = action;
    trigger_context = context;
    trigger_fired.store(false, std::memory_order_relaxed);
    // Stored last: the release pairs with the acquire in on_malloc(), so a thread that sees the
    // size also sees the action and context.
    trigger_size.store(size, std::memory_order_release);
}

allocation_trigger_t::~allocation_trigger_t()
{
    trigger_size.store(0, std::memory_order_release);
}

bool allocation_trigger_t::fired() const noexcept
{
    return trigger_fired.load(std::memory_order_acquire);
}

} // namespace vantor::testing
