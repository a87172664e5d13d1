#pragma once

// Element access whose failure reads as the converter's users know it: the
// text the hoskel conversion has always reported for a subscript out of
// range, whatever the standard library says.

#include <cstddef>
#include <stdexcept>

namespace vantor::hoskel {

[[noreturn]] inline void throw_invalid_vector_subscript()
{
    throw std::out_of_range("invalid vector subscript");
}

template <typename vector_t>
decltype(auto) at_subscript(vector_t& elements, std::size_t index)
{
    if (index >= elements.size()) {
        throw_invalid_vector_subscript();
    }
    return elements[index];
}

} // namespace vantor::hoskel
