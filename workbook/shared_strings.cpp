/*
 * Streams the shared strings part and collects each <si> item's text in order, without building a
 * DOM. It reads straight from the zip entry through EntryReader with a scan buffer of at most 1
 * MiB. Three pieces of state, whether it is inside an item, inside a text run, and how deep inside
 * phonetic runs, ensure that only the item's own <t> text is kept.
 */
#include "workbook/shared_strings.hpp"

#include <algorithm>

#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/xml_scanner.hpp"

namespace mirukare::workbook {

std::vector<std::string> read_shared_strings(const Package& pkg, const std::string& part) {
    std::vector<std::string> out;
    if (part.empty()) return out;
    auto idx = pkg.zip().find(part);
    if (!idx) return out;
    EntryReader reader(pkg.zip(), *idx);
    XmlScanner sc([&](char* dst, std::size_t cap) { return reader.read(dst, cap); }, part,
                  static_cast<std::size_t>(std::min<std::uint64_t>(pkg.zip().entries()[*idx].size, 1u << 20)));

    bool in_si = false, in_t = false;
    int phonetic = 0;  // depth inside <rPh>
    std::string current;
    for (;;) {
        auto kind = sc.next();
        if (kind == XmlScanner::Kind::Eof) break;
        if (kind == XmlScanner::Kind::Start) {
            std::string_view n = sc.name();
            if (n == "si") {
                in_si = true;
                current.clear();
                if (sc.self_closing()) {
                    // An empty item still takes a slot, so later items keep their positions.
                    out.emplace_back();
                    in_si = false;
                }
            } else if (n == "rPh") {
                // A phonetic run holds <t> elements of its own, and the depth counter keeps their
                // text out of the item.
                if (!sc.self_closing()) ++phonetic;
            } else if (n == "t" && in_si && phonetic == 0) {
                // Each rich-text run has its own <t>, and their texts accumulate in current until
                // the item ends.
                in_t = !sc.self_closing();
            } else if (n == "sst") {
                std::string_view count = find_attribute(sc.attributes(), "uniqueCount");
                std::size_t reserve = 0;
                for (char c : count)
                    if (c >= '0' && c <= '9' && reserve < 100000000) reserve = reserve * 10 + static_cast<std::size_t>(c - '0');
                // The count is only a hint; never trust it with a large allocation.
                out.reserve(std::min<std::size_t>(reserve, 1u << 20));
            }
        } else if (kind == XmlScanner::Kind::End) {
            std::string_view n = sc.name();
            if (n == "t") {
                in_t = false;
            } else if (n == "rPh") {
                if (phonetic > 0) --phonetic;
            } else if (n == "si") {
                // The OOXML escapes are decoded once over the joined item, after each run's XML
                // entities were decoded.
                decode_ooxml_escapes(current);
                out.push_back(std::move(current));
                current.clear();
                in_si = false;
            }
        } else if (kind == XmlScanner::Kind::Text && in_t) {
            // CDATA text is taken as it stands; other text has its XML entities decoded.
            if (sc.cdata()) current.append(sc.text());
            else append_decoded(current, sc.text(), part);
        }
    }
    return out;
}

}  // namespace mirukare::workbook
