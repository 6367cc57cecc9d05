/*
 * Layers pending edits over an opened zip archive. put_ holds new bytes, removed_ hides zip
 * entries, copied_ maps parts to raw entries of another archive, and doms_ caches parsed parts
 * while dirty_ names those to serialize. All of these are keyed by entry_name, so one part spelled
 * two ways lands on one key. build_bytes folds the dirty DOMs into put_ and moves all bytes out to
 * the writer, so the package is spent after it.
 */
#include "workbook/package.hpp"

#include "workbook/errors.hpp"
#include "workbook/xml_part.hpp"

namespace mirukare::workbook {

Package Package::open(const std::filesystem::path& path) { return Package(ZipArchive::open(path)); }

std::string Package::entry_name(const std::string& part) const {
    auto idx = zip_.find(part);
    // Uses the zip's own spelling when find locates the part, and otherwise the name as given.
    return idx ? zip_.entries()[*idx].name : part;
}

bool Package::has(const std::string& part) const {
    std::string name = entry_name(part);
    if (removed_.count(name)) return false;
    return put_.count(name) || zip_.find(part).has_value();
}

std::string Package::read(const std::string& part, std::uint64_t limit) const {
    std::string name = entry_name(part);
    if (removed_.count(name)) throw WorkbookError(Cause::MissingPart, part);
    // Bytes given with put take precedence over the zip's entry.
    if (auto it = put_.find(name); it != put_.end()) return it->second;
    auto idx = zip_.find(part);
    if (!idx) throw WorkbookError(Cause::MissingPart, part);
    return zip_.read(*idx, limit);
}

pugi::xml_document& Package::dom(const std::string& part) {
    std::string name = entry_name(part);
    auto it = doms_.find(name);
    // Each part is parsed once. The returned reference stays valid until put or remove for that
    // part erases the document.
    if (it != doms_.end()) return *it->second;
    auto doc = std::make_unique<pugi::xml_document>();
    // Parsing goes through read, so it also sees bytes given with put. It is limited to
    // MAX_DOM_PART_SIZE and is given dom_budget_.
    parse_part(*doc, read(part, MAX_DOM_PART_SIZE), part, &dom_budget_);
    return *doms_.emplace(name, std::move(doc)).first->second;
}

void Package::mark_dirty(const std::string& part) { dirty_.insert(entry_name(part)); }

void Package::put(const std::string& part, std::string bytes) {
    std::string name = entry_name(part);
    removed_.erase(name);
    doms_.erase(name);
    dirty_.erase(name);
    copied_.erase(name);
    put_[name] = std::move(bytes);
}

void Package::put_copy(const std::string& part, const ZipArchive& from, std::size_t index) {
    std::string name = entry_name(part);
    // Only parts already in this package's zip can be replaced this way.
    if (!zip_.find(name)) throw WorkbookError(Cause::MissingPart, part);
    removed_.erase(name);
    doms_.erase(name);
    dirty_.erase(name);
    put_.erase(name);
    copied_[name] = {&from, index};
}

void Package::remove(const std::string& part) {
    std::string name = entry_name(part);
    copied_.erase(name);
    put_.erase(name);
    dirty_.erase(name);
    doms_.erase(name);
    // Only zip entries need a removal mark; a part that was only put simply disappears.
    if (zip_.find(part)) removed_.insert(name);
}

std::string Package::build() { return build_bytes().to_string(); }

PackageBytes Package::build_bytes() {
    // Each dirty name needs a parsed DOM, because at() throws std::out_of_range for a part marked
    // dirty without one.
    for (const auto& name : dirty_) put_[name] = serialize_part(*doms_.at(name));
    dirty_.clear();
    std::map<std::string, std::string> replaced;
    std::vector<std::pair<std::string, std::string>> added;
    // The package is done once built; its new bytes move into the writer.
    for (auto& [name, bytes] : put_) {
        // Names already in the zip are replacements; the rest are new entries.
        if (zip_.find(name)) replaced.emplace(name, std::move(bytes));
        else added.emplace_back(name, std::move(bytes));
    }
    put_.clear();
    return write_package_bytes(zip_, replaced, removed_, added, copied_);
}

}  // namespace mirukare::workbook
