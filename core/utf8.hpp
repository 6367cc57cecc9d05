#pragma once
// Well-formed UTF-8: what every text from a calendar or a workbook must be before it is
// compared, written into a sheet or sent to a server.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirukare::core {

// Checks UTF-8 fed in pieces, as a part streams in: no overlong forms, no surrogates,
// nothing past U+10FFFF, no sequence cut off at the end.
class Utf8Checker {
public:
    // False from the first ill-formed byte on.
    bool feed(const char* data, std::size_t size);
    // False when the input ended inside a sequence.
    bool finish() const { return ok_ && need_ == 0; }
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
    int need_ = 0;                 // continuation bytes still to come
    unsigned char lo_ = 0x80, hi_ = 0xBF;  // the range the next continuation byte must fall in
};

bool is_valid_utf8(std::string_view s);

// Replaces each ill-formed sequence by U+FFFD. True when anything was replaced.
bool repair_utf8(std::string& s);

// Excel's limit for the text of one cell, in UTF-16 code units.
inline constexpr std::size_t MAX_CELL_TEXT = 32767;
// The length of a UTF-8 text as Excel counts it (characters past U+FFFF count twice).
std::size_t utf16_length(std::string_view s);

}  // namespace mirukare::core
