#pragma once

// An immutable text whose copies share one buffer: what many records name
// (a thread's executable, an image) is held once however many hold it.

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
    shared_text_t(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    shared_text_t(std::string_view text) : shared_text_t(std::string(text)) {}
    shared_text_t(const char* text) : shared_text_t(std::string(text)) {}

    std::string_view view() const noexcept { return text_ == nullptr ? std::string_view() : std::string_view(*text_); }
    operator std::string_view() const noexcept { return view(); }
    bool empty() const noexcept { return view().empty(); }
    std::size_t size() const noexcept { return view().size(); }

    friend bool operator==(const shared_text_t& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const shared_text_t& text) { return out << text.view(); }

private:
    std::shared_ptr<const std::string> text_;
};

} // namespace vantor
