#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace mirukare::core {

namespace {

// Lead byte: how many continuation bytes follow and the range of the first of them
// (which rules out overlong forms, surrogates and values past U+10FFFF).
bool lead(unsigned char c, int& need, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return false;
    return true;
}

}  // namespace

bool Utf8Checker::feed(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (ok_ && i < size) {
        if (need_ == 0) {
            // Most of a sheet is ASCII: eight bytes at a time.
            while (i + 8 <= size) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                if (w & 0x8080808080808080ull) break;
                i += 8;
            }
            if (i == size) break;
            const unsigned char c = p[i++];
            if (c < 0x80) continue;
            if (!lead(c, need_, lo_, hi_)) ok_ = false;
        } else {
            const unsigned char c = p[i++];
            if (c < lo_ || c > hi_) {
                ok_ = false;
            } else {
                --need_;
                lo_ = 0x80;
                hi_ = 0xBF;
            }
        }
    }
    return ok_;
}

bool is_valid_utf8(std::string_view s) {
    Utf8Checker c;
    return c.feed(s.data(), s.size()) && c.finish();
}

bool repair_utf8(std::string& s) {
    if (is_valid_utf8(s)) return false;
    std::string out;
    out.reserve(s.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        int need = 0;
        unsigned char lo, hi;
        if (p[i] < 0x80) {
            out += s[i++];
            continue;
        }
        std::size_t j = i + 1;
        if (lead(p[i], need, lo, hi)) {
            // The longest valid start of a sequence counts as one bad character.
            for (int k = 0; k < need && j < s.size() && p[j] >= lo && p[j] <= hi; ++k, ++j) lo = 0x80, hi = 0xBF;
            if (static_cast<int>(j - i) == need + 1) {
                out.append(s, i, j - i);
                i = j;
                continue;
            }
        }
        out += "\xEF\xBF\xBD";
        i = j;
    }
    s = std::move(out);
    return true;
}

std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;  // a character starts here
        if (c >= 0xF0) ++n;           // past U+FFFF: a surrogate pair
    }
    return n;
}

}  // namespace mirukare::core
