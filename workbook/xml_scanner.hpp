#pragma once
// A small pull scanner over streamed XML, for the parts we only read (the sheet
// values and the shared strings), where a DOM would cost several times the part's size.
// It understands exactly the XML those parts use: tags, attributes, text, CDATA,
// comments and processing instructions; a DOCTYPE is refused. It checks that the input
// is well formed (every start has its end, in nesting order; attributes parse) and
// throws Corrupt otherwise, so its users may rely on the nesting; bytes that are no
// valid UTF-8 throw BadText.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace mirukare::workbook {

class XmlScanner {
public:
    // Copies up to `cap` bytes into `dst`; returns 0 at the end of the input.
    using Fill = std::function<std::size_t(char* dst, std::size_t cap)>;

    enum class Kind { Start, End, Text, Eof };

    // `size_hint`: the part's size where known, so a small part gets a small buffer.
    XmlScanner(Fill fill, std::string part, std::size_t size_hint = 1 << 20);

    Kind next();
    // Start and End: the element's name without its prefix.
    std::string_view name() const { return name_; }
    // Start: the raw attribute text and whether the tag closes itself.
    std::string_view attributes() const { return attrs_; }
    bool self_closing() const { return self_closing_; }
    // Text: the raw characters (entities not yet decoded unless `cdata`).
    std::string_view text() const { return text_; }
    bool cdata() const { return cdata_; }
    const std::string& part() const { return part_; }

private:
    bool more();  // reads more input behind what is unconsumed; false at the end
    void check_attributes(std::string_view attrs) const;
    std::size_t find_in_buffer(std::size_t from, std::string_view what) const;

    Fill fill_;
    std::string part_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    std::string_view name_, attrs_, text_;
    bool self_closing_ = false, cdata_ = false;
    // Open elements, full names; an end tag must close the innermost one.
    std::vector<std::string> open_;
    // The bytes as they arrive: a part that is no valid UTF-8 is refused, as Excel does.
    core::Utf8Checker utf8_;
};

// Calls `fn(name, raw_value)` for each attribute of a raw attribute text; stops when fn
// returns false. Names keep their prefix.
template <class Fn>
void for_each_attribute(std::string_view a, Fn&& fn) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < a.size()) {
        while (i < a.size() && space(a[i])) ++i;
        std::size_t ns = i;
        while (i < a.size() && a[i] != '=' && !space(a[i])) ++i;
        std::string_view name = a.substr(ns, i - ns);
        while (i < a.size() && space(a[i])) ++i;
        if (i >= a.size() || a[i] != '=') return;
        ++i;
        while (i < a.size() && space(a[i])) ++i;
        if (i >= a.size()) return;
        char q = a[i];
        if (q != '"' && q != '\'') return;
        std::size_t vs = ++i;
        while (i < a.size() && a[i] != q) ++i;
        std::string_view value = a.substr(vs, i - vs);
        ++i;
        if (!fn(name, value)) return;
    }
}
std::string_view find_attribute(std::string_view attrs, std::string_view name);

// Appends `raw` with the predefined and numeric character references decoded.
// An unknown entity is an error naming `part`.
void append_decoded(std::string& out, std::string_view raw, const std::string& part);

}  // namespace mirukare::workbook
