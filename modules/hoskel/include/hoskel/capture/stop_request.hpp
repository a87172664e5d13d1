#pragma once

#include "core/executors/cancellation_predicate.hpp"

namespace vantor::hoskel::capture {

// What a conversion polls to stop early: the caller's cancellation, and the
// flag of a task running beside it (image processing), which sets it when it
// fails. Either flag stops the conversion; neither is ever set here.
class stop_request_t {
public:
    // Implicit: a bare cancellation flag is a request without a task beside.
    stop_request_t(const cancellation_predicate_t& caller, // NOLINT(google-explicit-constructor)
                   const cancellation_predicate_t* beside = nullptr) noexcept
        : caller_(caller), beside_(beside)
    {}

    bool is_cancelled() const noexcept
    {
        return caller_.is_cancelled() || (beside_ != nullptr && beside_->is_cancelled());
    }

private:
    const cancellation_predicate_t& caller_;
    const cancellation_predicate_t* beside_;
};

} // namespace vantor::hoskel::capture
