#pragma once

#include <array>
#include <locale>

// Global locales whose case folding differs from the classic one, made in
// the test (the machines may have no locale but C and C.utf8 installed), and
// a guard that makes one global for a scope.
namespace vantor::testing {

// A single-byte ctype whose upper-case table the test gives.
class upper_case_ctype_t final : public std::ctype<char> {
public:
    explicit upper_case_ctype_t(const std::array<char, 256>& upper) : upper_(upper) {}

protected:
    char do_toupper(char c) const override { return upper_[static_cast<unsigned char>(c)]; }
    const char* do_toupper(char* begin, const char* end) const override
    {
        for (; begin != end; ++begin) {
            *begin = do_toupper(*begin);
        }
        return end;
    }

private:
    std::array<char, 256> upper_;
};

// The classic locale's upper-case table: ASCII letters only.
inline std::array<char, 256> classic_upper_case()
{
    std::array<char, 256> upper{};
    for (int c = 0; c < 256; ++c) {
        upper[static_cast<std::size_t>(c)] = static_cast<char>((c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c);
    }
    return upper;
}

inline std::locale locale_with_upper_case(const std::array<char, 256>& upper)
{
    return std::locale(std::locale::classic(), new upper_case_ctype_t(upper));
}

// ISO 8859-1: the accented lower-case letters 0xE0-0xFE (but 0xF7) have
// their capitals 0x20 below.
inline std::locale latin1_locale()
{
    auto upper = classic_upper_case();
    for (int c = 0xE0; c <= 0xFE; ++c) {
        if (c != 0xF7) {
            upper[static_cast<std::size_t>(c)] = static_cast<char>(c - 0x20);
        }
    }
    return locale_with_upper_case(upper);
}

// ISO 8859-9 (Turkish): the capital of 'i' is 0xDD, the dotted capital I.
inline std::locale turkish_locale()
{
    auto upper = classic_upper_case();
    upper['i'] = static_cast<char>(0xDD);
    return locale_with_upper_case(upper);
}

class global_locale_guard_t {
public:
    explicit global_locale_guard_t(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    global_locale_guard_t(const global_locale_guard_t&) = delete;
    global_locale_guard_t& operator=(const global_locale_guard_t&) = delete;
    ~global_locale_guard_t() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

} // namespace vantor::testing
