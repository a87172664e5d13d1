#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace halprof {

template <typename signature_t>
class completion_t;

// A one-shot, move-only callable: the end of an operation. Calling it empties
// it first, so whatever it holds (a job, an operation, a connection) is
// released when the call returns, and a second call is impossible.
template <typename... args_t>
class completion_t<void(args_t...)> {
public:
    completion_t() noexcept = default;

    template <typename function_t,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<function_t>, completion_t> &&
                                          std::is_invocable_v<std::decay_t<function_t>&, args_t...>>>
    completion_t(function_t&& function) // NOLINT: converts any callable, like std::function
        : callable_(std::make_unique<model_t<std::decay_t<function_t>>>(std::forward<function_t>(function)))
    {}

    explicit operator bool() const noexcept { return callable_ != nullptr; }

    void operator()(args_t... args)
    {
        const std::unique_ptr<concept_t> callable = std::move(callable_);
        callable->call(std::forward<args_t>(args)...);
    }

private:
    struct concept_t {
        virtual ~concept_t() = default;
        virtual void call(args_t... args) = 0;
    };

    template <typename function_t>
    struct model_t final : concept_t {
        template <typename argument_t>
        explicit model_t(argument_t&& argument) : function(std::forward<argument_t>(argument))
        {}
        void call(args_t... args) override { function(std::forward<args_t>(args)...); }
        function_t function;
    };

    std::unique_ptr<concept_t> callable_;
};

} // namespace halprof
