#pragma once

// Element access whose failure reads as the converter's users know it: the
// texts the hoskel conversion has always reported for a subscript or key
// that is out of range, whatever the standard library says.

#include <cstddef>
#include <stdexcept>

namespace vantor::hoskel {

[[noreturn]] inline void throw_invalid_vector_subscript()
{
    throw std::out_of_range("invalid vector subscript");
}

[[noreturn]] inline void throw_invalid_map_key()
{
    throw std::out_of_range("invalid unordered_map<K, T> key");
}

template <typename vector_t>
decltype(auto) at_subscript(vector_t& elements, std::size_t index)
{
    if (index >= elements.size()) {
        throw_invalid_vector_subscript();
    }
    return elements[index];
}

template <typename map_t, typename key_t>
decltype(auto) at_key(map_t& map, const key_t& key)
{
    const auto found = map.find(key);
    if (found == map.end()) {
        throw_invalid_map_key();
    }
    return (found->second);
}

} // namespace vantor::hoskel
