#pragma once

// An immutable text whose copies share one buffer: what many records name
// (a thread's executable, an image) is held once however many hold it. A
// text as short as a real task name is held in place instead, which costs
// no allocation and a copy of a few bytes.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vantor {

class shared_text_t {
public:
    shared_text_t() = default;
    shared_text_t(std::string text)
    {
        if (text.size() <= in_place_length) {
            in_place_ = std::move(text);
        } else {
            shared_ = std::make_shared<const std::string>(std::move(text));
        }
    }
    shared_text_t(std::string_view text) : shared_text_t(std::string(text)) {}
    shared_text_t(const char* text) : shared_text_t(std::string(text)) {}

    // A view of a text held in place lasts as long as this object, one of a
    // shared text as long as any copy of it.
    std::string_view view() const noexcept
    {
        return shared_ == nullptr ? std::string_view(in_place_) : std::string_view(*shared_);
    }
    operator std::string_view() const noexcept { return view(); }
    bool empty() const noexcept { return view().empty(); }
    std::size_t size() const noexcept { return view().size(); }

    friend bool operator==(const shared_text_t& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const shared_text_t& text) { return out << text.view(); }

private:
    // What a string holds without allocating.
    static constexpr std::size_t in_place_length = 15;

    std::string in_place_;
    std::shared_ptr<const std::string> shared_;
};

} // namespace vantor
