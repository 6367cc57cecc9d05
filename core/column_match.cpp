/*
 * Normalises and matches column names so that a configured name finds its sheet header despite
 * width variants, stray line breaks, surrounding blanks or small spelling differences. UTF-8 text
 * is decoded to code points for trimming, token search and similarity, and is normalised to NFKC
 * through the Windows API or ICU. find_strict_match tries an exact hit, then the name as a whole
 * token inside a column, then the closest column by similarity_ratio. Matcher computes that ratio
 * by summing the longest common blocks, found again on each side of every block.
 */
#include "core/column_match.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#ifdef _WIN32
// Windows has NFKC and character classes in the system, so the build there needs no ICU.
#include <windows.h>
#else
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#endif

namespace mirukare::core {

// Each step decodes one sequence: the lead byte's high bits give its length and payload bits, and
// min is the smallest code point that length may carry. Example: C3 A9 gives len 2 and cp 0x03,
// then (0x03 << 6) | 0x29 = U+00E9.
std::u32string decode_utf8(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // A stray continuation byte or an unknown lead leaves len at 0, and a sequence cut off by
        // the end fails the bounds test before any byte past the end is read.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // Rejects overlong forms, values past U+10FFFF and surrogate halves. C0 80 thus gives two
        // U+FFFD, because the lone 80 fails again on the next step.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(0xFFFD);  // one replacement per bad lead byte, then resynchronise
            ++i;
        }
    }
    return out;
}

std::string encode_utf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        // Any value that is not a Unicode scalar becomes U+FFFD, so the output is always
        // well-formed. Example: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    // Separators of types WS, B, S and category Zs: the set str.strip() removes.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string trim_ws(const std::string& s) {
    // An ASCII byte always decodes as itself, so ASCII ends that are not blanks settle it,
    // and pure ASCII text trims bytewise. IDs, dates and most headers take these paths.
    const auto edge = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && !is_ascii_space(u);
    };
    // Example: "ID" returns at once, " ID" is trimmed on bytes, and text ending in U+3000 is
    // decoded.
    if (s.empty() || (edge(s.front()) && edge(s.back()))) return s;
    if (is_ascii(s)) {
        std::size_t b = 0, e = s.size();
        while (b < e && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
        return s.substr(b, e - b);
    }
    const std::u32string cps = decode_utf8(s);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_unicode_space(cps[b])) ++b;
    while (e > b && is_unicode_space(cps[e - 1])) --e;
    // When nothing is trimmed, the input comes back untouched. When an end moves, the text is
    // re-encoded, and any ill-formed byte inside it becomes U+FFFD.
    if (b == 0 && e == cps.size()) return s;
    return encode_utf8(cps.substr(b, e - b));
}

#ifdef _WIN32

namespace {

std::wstring utf16_of(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    // An empty result, whether from failure or empty input, makes nfkc return its input unchanged.
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string utf8_of(const wchar_t* w, int len) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

std::string nfkc(const std::string& s) {
    if (is_ascii(s)) return s;  // every ASCII character is its own NFKC form
    const std::wstring in = utf16_of(s);
    if (in.empty()) return s;
    const int in_len = static_cast<int>(in.size());
    // The first call only estimates; a short buffer reports the size it needs.
    int size = NormalizeString(NormalizationKC, in.data(), in_len, nullptr, 0);
    // Makes at most eight tries. A negative result is read as the negated size needed; otherwise
    // the buffer doubles. Any error other than a short buffer ends the loop, and the input is
    // returned.
    for (int attempt = 0; attempt < 8 && size > 0; ++attempt) {
        std::wstring out(static_cast<std::size_t>(size), L'\0');
        const int n = NormalizeString(NormalizationKC, in.data(), in_len, out.data(), size);
        if (n > 0) return utf8_of(out.data(), n);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        size = n < 0 ? -n : size * 2;
    }
    return s;
}

#else

std::string nfkc(const std::string& s) {
    if (is_ascii(s)) return s;  // every ASCII character is its own NFKC form
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
    // A failing status, here or after normalize, returns the input unchanged rather than throwing.
    if (U_FAILURE(status)) return s;
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(s);
    icu::UnicodeString out = norm->normalize(in, status);
    if (U_FAILURE(status)) return s;
    std::string result;
    out.toUTF8String(result);
    return result;
}

#endif

// Builds the comparable form of a header or configured name: NFKC, then CR and LF as blanks, then
// trimming. Example: full-width ID followed by a line break becomes "ID". An absent name gives
// empty text.
std::string norm_col_name(const std::optional<std::string>& s) {
    if (!s) return {};
    std::string t = nfkc(*s);
    std::replace(t.begin(), t.end(), '\n', ' ');
    std::replace(t.begin(), t.end(), '\r', ' ');
    return trim_ws(t);
}

namespace {

// Letters and numbers of any script, and the underscore.
bool is_word_char(char32_t c) {
    if (c == U'_') return true;
#ifdef _WIN32
    wchar_t units[2];
    int len = 1;
    // GetStringTypeW takes UTF-16, so code points above U+FFFF are split into a surrogate pair;
    // the class is read from the first unit's entry.
    if (c >= 0x10000) {
        units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        len = 2;
    } else {
        units[0] = static_cast<wchar_t>(c);
    }
    WORD types[2] = {0, 0};
    if (!GetStringTypeW(CT_CTYPE1, units, len, types)) return false;
    return (types[0] & (C1_ALPHA | C1_DIGIT)) != 0;
#else
    // Every letter and number category counts; marks, punctuation and symbols do not.
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
#endif
}

// Searching again from pos + 1 tries every occurrence, overlapping ones included. Example: ID is
// found in "Staff ID", where a blank precedes it, but not in "IDX", where X follows.
bool contains_whole_token(const std::u32string& name, const std::u32string& target) {
    if (target.empty()) return false;
    for (std::size_t pos = name.find(target); pos != std::u32string::npos;
         pos = name.find(target, pos + 1)) {
        const std::size_t end = pos + target.size();
        const bool left_ok = pos == 0 || !is_word_char(name[pos - 1]);
        const bool right_ok = end == name.size() || !is_word_char(name[end]);
        if (left_ok && right_ok) return true;
    }
    return false;
}

// Highest ratio at or above the cutoff; the earliest member wins a tie.
std::optional<std::string> best_close_match(const std::vector<std::string>& candidates,
                                            const std::string& word, double cutoff) {
    std::optional<std::string> best;
    double best_score = -1.0;
    for (const auto& c : candidates) {
        // The candidate is the first sequence, as difflib's close-match finder has it.
        const double score = similarity_ratio(c, word);
        // A score equal to the cutoff still qualifies. Because best_score starts below every
        // ratio, the first qualifying candidate is always taken.
        if (score >= cutoff && score > best_score) {
            best = c;
            best_score = score;
        }
    }
    return best;
}

// difflib.SequenceMatcher with isjunk=None and autojunk on, reduced to what ratio() needs.
class Matcher {
public:
    // b2j_ lists each code point's positions in b in ascending order, which lets
    // find_longest_match stop at a range's end. Example: a b of 250 gives ntest 3, so a code point
    // seen four times or more is dropped.
    Matcher(const std::u32string& a, const std::u32string& b) : a_(a), b_(b) {
        for (std::size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
        if (b_.size() >= 200) {
            // Elements filling more than 1% of a long b are too common to anchor a match.
            const std::size_t ntest = b_.size() / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > ntest) it = b2j_.erase(it);
                else ++it;
            }
        }
        // Both rows start at zero, and find_longest_match resets every slot it writes, so the rows
        // are zero again between calls.
        j2len_.assign(b_.size() + 1, 0);
        newj2len_.assign(b_.size() + 1, 0);
    }

    // Each block splits its range into the part before it and the part after it, and both parts
    // are searched the same way. The order of the work list does not change the total.
    std::size_t matched_count() {
        std::size_t total = 0;
        std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
        while (!queue.empty()) {
            const Range r = queue.back();
            queue.pop_back();
            const auto [i, j, k] = find_longest_match(r);
            if (k == 0) continue;
            total += k;
            if (r.alo < i && r.blo < j) queue.push_back({r.alo, i, r.blo, j});
            if (i + k < r.ahi && j + k < r.bhi) queue.push_back({i + k, r.ahi, j + k, r.bhi});
        }
        return total;
    }

private:
    struct Range {
        std::size_t alo, ahi, blo, bhi;
    };
    struct Match {
        std::size_t i, j, k;
    };

    // Longest block, earliest in a, then earliest in b. Lengths are kept at index j + 1
    // so that "the run ending at j - 1" needs no special case at j == 0.
    Match find_longest_match(const Range& r) {
        std::size_t besti = r.alo, bestj = r.blo, bestsize = 0;
        std::vector<std::size_t> touched, new_touched;
        for (std::size_t i = r.alo; i < r.ahi; ++i) {
            new_touched.clear();
            auto it = b2j_.find(a_[i]);
            if (it != b2j_.end()) {
                for (std::size_t j : it->second) {
                    if (j < r.blo) continue;
                    if (j >= r.bhi) break;
                    // j2len_[j] holds the run that ended at b[j - 1] for the previous a element.
                    // The new length goes into the other row, so later j of the same i still read
                    // the old one.
                    const std::size_t k = j2len_[j] + 1;
                    newj2len_[j + 1] = k;
                    new_touched.push_back(j + 1);
                    // Strict comparison keeps the first longest block met. Example, abc against
                    // xbc: i 1 gives (1, 1, 1); i 2 reads the 1 at slot 2 and gives (1, 1, 2).
                    if (k > bestsize) {
                        besti = i + 1 - k;
                        bestj = j + 1 - k;
                        bestsize = k;
                    }
                }
            }
            // Only the slots written are reset, so each row costs in proportion to its matches,
            // not to b's length.
            for (std::size_t t : touched) j2len_[t] = 0;
            for (std::size_t t : new_touched) j2len_[t] = newj2len_[t];
            for (std::size_t t : new_touched) newj2len_[t] = 0;
            touched.swap(new_touched);
        }
        for (std::size_t t : touched) j2len_[t] = 0;
        // With no junk function every element may extend the block, popular ones included.
        while (besti > r.alo && bestj > r.blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < r.ahi && bestj + bestsize < r.bhi &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    const std::u32string& a_;
    const std::u32string& b_;
    std::unordered_map<char32_t, std::vector<std::size_t>> b2j_;
    std::vector<std::size_t> j2len_, newj2len_;
};

}  // namespace

// Computes 2M/T, with M from matched_count and T the total length in code points; two empty texts
// count as identical. Example: abc and xbc give 2 * 2 / 6, about 0.667.
double similarity_ratio(const std::string& a, const std::string& b) {
    const std::u32string ua = decode_utf8(a);
    const std::u32string ub = decode_utf8(b);
    const std::size_t total = ua.size() + ub.size();
    if (total == 0) return 1.0;
    Matcher m(ua, ub);
    return 2.0 * static_cast<double>(m.matched_count()) / static_cast<double>(total);
}

// Uses three tiers, and the first hit wins. An exact hit returns the target itself. Next comes the
// first column, in list order, that holds the target as a whole token. Last comes the closest
// column at or above the cutoff.
std::optional<std::string> find_strict_match(const std::vector<std::string>& columns_norm,
                                             const std::optional<std::string>& target,
                                             double cutoff) {
    if (!target || target->empty()) return std::nullopt;
    if (std::find(columns_norm.begin(), columns_norm.end(), *target) != columns_norm.end())
        return target;
    const std::u32string t = decode_utf8(*target);
    for (const auto& col : columns_norm)
        if (contains_whole_token(decode_utf8(col), t)) return col;
    return best_close_match(columns_norm, *target, cutoff);
}

std::optional<std::size_t> find_header_column(const std::vector<std::string>& headers_norm,
                                              const std::optional<std::string>& configured) {
    // The raw setting is normalised here; headers_norm must already be in norm_col_name form.
    const auto name = find_strict_match(headers_norm, norm_col_name(configured), 0.98);
    if (!name) return std::nullopt;
    // The name returned is a header or equal to one, so the search always succeeds, and it stops
    // at the first equal header.
    const auto it = std::find(headers_norm.begin(), headers_norm.end(), *name);
    return static_cast<std::size_t>(it - headers_norm.begin());
}

void diff_config_vs_actual(const std::string& label, const std::string& cfg_value,
                           const std::vector<std::string>& actual_cols,
                           std::vector<Mismatch>& mismatch_list) {
    if (cfg_value.empty()) return;
    // Nothing is normalised here, so both sides must already be comparable. The suggestion is
    // empty text when no column reaches 0.6.
    if (std::find(actual_cols.begin(), actual_cols.end(), cfg_value) != actual_cols.end()) return;
    auto suggestion = best_close_match(actual_cols, cfg_value, 0.6);
    mismatch_list.push_back({label, cfg_value, suggestion.value_or(std::string{})});
}

std::string unify_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each CR becomes LF and swallows a directly following LF. Example: a CR LF b CR c becomes
        // a LF b LF c.
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace mirukare::core
