#pragma once

#include <atomic>
#include <cstdint>

namespace vantor {

// The stop request of one operation. The C interface hands this very object
// out as its cancellation handle, so it must stay a single byte. Long loops
// poll it between units of work; a failing task sets it so that the other work
// of the same request stops too. Once set it stays set.
class cancellation_predicate_t {
public:
    cancellation_predicate_t() noexcept = default;
    cancellation_predicate_t(const cancellation_predicate_t&) = delete;
    cancellation_predicate_t& operator=(const cancellation_predicate_t&) = delete;

    // Release order: whatever the cancelling thread wrote before (the reason
    // stored with a failed task, for instance) is visible to a poller that
    // sees the flag.
    void cancel() noexcept { flag_.store(1, std::memory_order_release); }

    [[nodiscard]] bool is_cancelled() const noexcept { return flag_.load(std::memory_order_acquire) != 0; }

private:
    std::atomic<std::uint8_t> flag_{0};
};

static_assert(sizeof(cancellation_predicate_t) == 1, "the C interface hands out the one-byte flag itself");
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

} // namespace vantor
