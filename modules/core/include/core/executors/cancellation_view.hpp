#pragma once

#include "core/executors/cancellation_predicate.hpp"

namespace vantor {

// What long work polls when it runs beside another task of the same request:
// the caller's predicate, or the flag through which the tasks stop each
// other when one of them fails. The work only reads both; a failure is
// reported by its result, so the caller's predicate is set by the caller
// alone. Two pointers, held by value: the predicates outlive the work.
class cancellation_view_t {
public:
    // Implicit: a bare predicate is a view without a task beside it.
    cancellation_view_t(const cancellation_predicate_t& caller, // NOLINT(google-explicit-constructor)
                        const cancellation_predicate_t* beside = nullptr) noexcept
        : caller_(&caller), beside_(beside)
    {}

    [[nodiscard]] bool is_cancelled() const noexcept
    {
        return caller_->is_cancelled() || (beside_ != nullptr && beside_->is_cancelled());
    }

private:
    const cancellation_predicate_t* caller_;
    const cancellation_predicate_t* beside_;
};

} // namespace vantor
