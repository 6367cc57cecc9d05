/*
 * Implements the pull scanner. next() reads input through the fill callback into one growable
 * buffer, and more() slides the unconsumed tail to the front before each refill. Each call returns
 * one start tag, end tag, text run or the end. Comments and processing instructions are consumed
 * and DOCTYPEs refused inside next(). Attributes are only checked there and left raw for
 * for_each_attribute and find_attribute, while entities in text are decoded later by
 * append_decoded. The views behind name(), attributes() and text() point into the buffer, so they
 * hold only until the following next().
 */
#include "workbook/xml_scanner.hpp"

#include <algorithm>
#include <cstring>

#include "workbook/errors.hpp"

namespace mirukare::workbook {

namespace {
// The largest starting buffer; beyond it the buffer doubles only when one construct does not fit.
constexpr std::size_t INITIAL_BUFFER = 1 << 20;
// No single tag or text run of a sane part comes near this.
constexpr std::size_t MAX_TOKEN = 64u << 20;
// Sheets nest a handful of levels; a deeper part is an attack, not a workbook.
constexpr std::size_t MAX_DEPTH = 256;

// The four whitespace characters XML allows between markup items.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Keeps what follows the first colon, as local_name does for the DOM.
std::string_view strip_prefix(std::string_view n) {
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Encodes a code point up to 0x10FFFF in one to four bytes; 233 (0xE9) gives 0xC3 0xA9.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
}  // namespace

// The buffer is the hint plus 16, held between 4 KiB and INITIAL_BUFFER: a 500-byte part gets 4096
// bytes, a 10 MB part 1 MiB.
XmlScanner::XmlScanner(Fill fill, std::string part, std::size_t size_hint)
    : fill_(std::move(fill)), part_(std::move(part)),
      buf_(std::clamp<std::size_t>(size_hint + 16, 4096, INITIAL_BUFFER)) {}

bool XmlScanner::more() {
    if (eof_) return false;
    // Compacting moves the unconsumed bytes to offset 0, so any offset taken before a call to
    // more() is stale; next() therefore restarts its scan after each successful refill.
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    // Full only when unconsumed bytes fill it, that is, one construct has not ended; it then
    // doubles, and once it has reached MAX_TOKEN the part is Corrupt.
    if (len_ == buf_.size()) {
        if (buf_.size() >= MAX_TOKEN) throw WorkbookError(Cause::Corrupt, part_);
        buf_.resize(buf_.size() * 2);
    }
    std::size_t n = fill_(buf_.data() + len_, buf_.size() - len_);
    if (n == 0) {
        eof_ = true;
        // At the end the checker is asked once more, and a false answer is BadText too.
        if (!utf8_.finish()) throw WorkbookError(Cause::BadText, part_);
        return false;
    }
    // New bytes are checked as they arrive, before len_ covers them, so each byte passes the
    // checker once however often compaction moves it.
    if (!utf8_.feed(buf_.data() + len_, n)) throw WorkbookError(Cause::BadText, part_);
    len_ += n;
    return true;
}

std::size_t XmlScanner::find_in_buffer(std::size_t from, std::string_view what) const {
    // Searches only the filled part of the buffer and returns an absolute offset, or npos.
    std::string_view hay(buf_.data() + from, len_ - from);
    auto at = hay.find(what);
    return at == std::string_view::npos ? std::string_view::npos : from + at;
}

// Accepts repeated blank, name, optional blanks, '=', optional blanks and a quoted value. For
// example, ` r="A1" t="s"` passes. `r="A1"t="s"` throws because t has no blank before it, and so
// does a value that holds '<'.
void XmlScanner::check_attributes(std::string_view a) const {
    std::size_t i = 0;
    for (;;) {
        const std::size_t gap = i;
        while (i < a.size() && is_space(a[i])) ++i;
        if (i == a.size()) return;
        if (i == gap) throw WorkbookError(Cause::Corrupt, part_);  // no blank before a name
        const std::size_t ns = i;
        while (i < a.size() && a[i] != '=' && !is_space(a[i]) && a[i] != '"' && a[i] != '\'' && a[i] != '<') ++i;
        // A name ends at '=', a blank, a quote or '<'; an empty name throws.
        if (i == ns) throw WorkbookError(Cause::Corrupt, part_);
        while (i < a.size() && is_space(a[i])) ++i;
        if (i >= a.size() || a[i] != '=') throw WorkbookError(Cause::Corrupt, part_);
        ++i;
        while (i < a.size() && is_space(a[i])) ++i;
        if (i >= a.size() || (a[i] != '"' && a[i] != '\'')) throw WorkbookError(Cause::Corrupt, part_);
        const char q = a[i++];
        while (i < a.size() && a[i] != q) {
            if (a[i] == '<') throw WorkbookError(Cause::Corrupt, part_);
            ++i;
        }
        // A value whose closing quote is missing throws.
        if (i >= a.size()) throw WorkbookError(Cause::Corrupt, part_);
        ++i;
    }
}

XmlScanner::Kind XmlScanner::next() {
    for (;;) {
        // Input ended between constructs: every opened element must have been closed.
        if (pos_ == len_ && !more()) {
            if (!open_.empty()) throw WorkbookError(Cause::Corrupt, part_);
            return Kind::Eof;
        }
        const char* b = buf_.data();
        if (b[pos_] != '<') {
            const void* lt = std::memchr(b + pos_, '<', len_ - pos_);
            if (!lt) {
                // The text may go on beyond the buffer: refill and look again from the start of
                // the text.
                if (more()) continue;
                // Text after the last tag is returned only when all elements are closed, so
                // whitespace after the root is allowed.
                if (!open_.empty()) throw WorkbookError(Cause::Corrupt, part_);
                text_ = std::string_view(buf_.data() + pos_, len_ - pos_);
                cdata_ = false;
                pos_ = len_;
                return Kind::Text;
            }
            std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - b);
            text_ = std::string_view(b + pos_, at - pos_);
            cdata_ = false;
            pos_ = at;
            return Kind::Text;
        }
        // Markup: make sure the whole construct is in the buffer first.
        if (len_ - pos_ < 9 && !eof_ && more()) continue;
        // Unless input ended, at least nine bytes, the length of "<![CDATA[", were read in above,
        // so the prefix tests below see the whole opener.
        std::string_view rest(b + pos_, len_ - pos_);
        // Processing instructions, the XML declaration among them, are skipped without returning a
        // token.
        if (rest.size() >= 2 && rest[1] == '?') {
            std::size_t end = find_in_buffer(pos_ + 2, "?>");
            if (end == std::string_view::npos) {
                if (more()) continue;
                throw WorkbookError(Cause::Corrupt, part_);
            }
            pos_ = end + 2;
            continue;
        }
        if (rest.size() >= 4 && rest.substr(0, 4) == "<!--") {
            std::size_t end = find_in_buffer(pos_ + 4, "-->");
            if (end == std::string_view::npos) {
                if (more()) continue;
                throw WorkbookError(Cause::Corrupt, part_);
            }
            pos_ = end + 3;
            continue;
        }
        // CDATA content is returned as it stands with cdata() true, so its '&' needs no decoding.
        if (rest.size() >= 9 && rest.substr(0, 9) == "<![CDATA[") {
            std::size_t end = find_in_buffer(pos_ + 9, "]]>");
            if (end == std::string_view::npos) {
                if (more()) continue;
                throw WorkbookError(Cause::Corrupt, part_);
            }
            text_ = std::string_view(buf_.data() + pos_ + 9, end - pos_ - 9);
            cdata_ = true;
            pos_ = end + 3;
            return Kind::Text;
        }
        // Any other '<!' construct is refused; a DOCTYPE gets its own cause.
        if (rest.size() >= 2 && rest[1] == '!') {
            if (rest.size() >= 9 && rest.substr(0, 9) == "<!DOCTYPE") throw WorkbookError(Cause::Doctype, part_);
            throw WorkbookError(Cause::Corrupt, part_);
        }
        // A tag: find its '>' outside quoted attribute values.
        std::size_t i = pos_ + 1;
        char quote = 0;
        std::size_t gt = std::string_view::npos;
        // A '>' inside quotes does not end the tag: in <c v="a>b"> the tag ends at the final '>'.
        for (; i < len_; ++i) {
            char c = b[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                gt = i;
                break;
            }
        }
        // No '>' yet: refill and restart from the '<', since the quote state is rebuilt from
        // there.
        if (gt == std::string_view::npos) {
            if (more()) continue;
            throw WorkbookError(Cause::Corrupt, part_);
        }
        std::string_view tag(b + pos_ + 1, gt - pos_ - 1);
        pos_ = gt + 1;
        // An end tag must match the innermost open element by its full prefixed name; blanks
        // before its '>' are allowed, as in "</x:row >".
        if (!tag.empty() && tag[0] == '/') {
            std::string_view n = tag.substr(1);
            while (!n.empty() && is_space(n.back())) n.remove_suffix(1);
            if (open_.empty() || open_.back() != n) throw WorkbookError(Cause::Corrupt, part_);
            open_.pop_back();
            name_ = strip_prefix(n);
            return Kind::End;
        }
        // <a/> leaves the tag text "a/"; the slash is cut before the name is read.
        self_closing_ = !tag.empty() && tag.back() == '/';
        if (self_closing_) tag.remove_suffix(1);
        std::size_t name_end = 0;
        while (name_end < tag.size() && !is_space(tag[name_end])) ++name_end;
        if (name_end == 0) throw WorkbookError(Cause::Corrupt, part_);
        const std::string_view full = tag.substr(0, name_end);
        // The name runs to the first blank, so "<a=1>" reads the name "a=1" and throws here.
        if (full.find_first_of("<>\"'=/") != std::string_view::npos) throw WorkbookError(Cause::Corrupt, part_);
        name_ = strip_prefix(full);
        attrs_ = tag.substr(name_end);
        check_attributes(attrs_);
        if (!self_closing_) {
            // Only elements left open count toward MAX_DEPTH; self-closing ones never enter open_.
            if (open_.size() >= MAX_DEPTH) throw WorkbookError(Cause::Corrupt, part_);
            // A copy of the full name, since the view into the buffer will not survive later
            // refills.
            open_.emplace_back(full);
        }
        return Kind::Start;
    }
}

// The raw value of the first attribute whose full name, prefix included, equals `name`. An absent
// attribute and an empty value both give an empty view.
std::string_view find_attribute(std::string_view attrs, std::string_view name) {
    std::string_view found;
    for_each_attribute(attrs, [&](std::string_view n, std::string_view v) {
        if (n == name) {
            found = v;
            return false;
        }
        return true;
    });
    return found;
}

void append_decoded(std::string& out, std::string_view raw, const std::string& part) {
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            return;
        }
        out.append(raw.substr(i, amp - i));
        std::size_t semi = raw.find(';', amp);
        // The ';' must come within 12 bytes of the '&', so at most 11 characters lie between them;
        // "&#x10FFFF;" uses 8.
        if (semi == std::string_view::npos || semi - amp > 12) throw WorkbookError(Cause::Corrupt, part);
        std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
        if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "amp") out += '&';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            unsigned long cp = 0;
            // "&#x41;" and "&#65;" both give 'A'; "&#;" and "&#x;" have no digits and throw.
            bool hex = ent[1] == 'x' || ent[1] == 'X';
            std::string_view digits = ent.substr(hex ? 2 : 1);
            if (digits.empty()) throw WorkbookError(Cause::Corrupt, part);
            for (char c : digits) {
                int d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else throw WorkbookError(Cause::Corrupt, part);
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
                // Checked after every digit, so cp stays below 0x10FFFF * 16 + 16 and cannot
                // overflow.
                if (cp > 0x10FFFF) throw WorkbookError(Cause::Corrupt, part);
            }
            append_utf8(out, cp);
        } else {
            // Any other named entity is Corrupt, since without a DTD nothing declares more.
            throw WorkbookError(Cause::Corrupt, part);
        }
        i = semi + 1;
    }
}

}  // namespace mirukare::workbook
