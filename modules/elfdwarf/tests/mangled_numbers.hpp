#pragma once

// The numbers mangled names refer back with, as the tests write them.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::elfdwarf::testing {

// `value` in `base` digits taken from `alphabet`, counted from one below:
// the empty number is the first, as both schemes number their references.
inline std::string mangled_number(std::size_t value, std::string_view alphabet)
{
    std::string digits;
    for (std::size_t rest = value - 1;; rest /= alphabet.size()) {
        digits.insert(digits.begin(), alphabet[rest % alphabet.size()]);
        if (rest < alphabet.size()) {
            break;
        }
    }
    return digits;
}

// A Rust back-reference's or index's number: _, then 0_ to Z_, 10_ and on.
inline std::string rust_number(std::size_t value)
{
    return value == 0 ? "_"
                      : mangled_number(value, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") + "_";
}

// An Itanium substitution: S_, then S0_ to SZ_, S10_ and on.
inline std::string itanium_substitution(std::size_t index)
{
    return index == 0 ? "S_" : "S" + mangled_number(index, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") + "_";
}

} // namespace vantor::elfdwarf::testing
