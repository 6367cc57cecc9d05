#pragma once
// One open workbook package: its zip, the parts we parsed, and what we changed.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "workbook/xml_part.hpp"
#include "workbook/zip_gateway.hpp"

namespace mirukare::workbook {

inline constexpr const char* CONTENT_TYPES_PART = "[Content_Types].xml";

class Package {
public:
    static Package open(const std::filesystem::path& path);

    const ZipArchive& zip() const { return zip_; }
    bool has(const std::string& part) const;
    // The inflated bytes of a part; throws MissingPart when absent.
    std::string read(const std::string& part, std::uint64_t limit = MAX_PART_SIZE) const;
    // The part parsed once and kept, for reading small parts and for editing.
    pugi::xml_document& dom(const std::string& part);
    // A parsed part that changed; it is serialized when the package is built.
    void mark_dirty(const std::string& part);
    // New bytes for a part (replacing it, or adding it when absent).
    void put(const std::string& part, std::string bytes);
    void remove(const std::string& part);
    // New bytes for a part taken raw from an entry of another archive, which must
    // outlive build().
    void put_copy(const std::string& part, const ZipArchive& from, std::size_t index);
    bool changed() const { return !dirty_.empty() || !put_.empty() || !removed_.empty() || !copied_.empty(); }

    // The new package as zip bytes; untouched entries are copied raw.
    std::string build();
    // The same, left in the writer's buffer to be read out once.
    PackageBytes build_bytes();

private:
    explicit Package(ZipArchive zip) : zip_(std::move(zip)), dom_budget_(DOM_BUDGET) {}
    std::string entry_name(const std::string& part) const;  // the zip's own spelling

    ZipArchive zip_;
    std::map<std::string, std::unique_ptr<pugi::xml_document>> doms_;
    std::set<std::string> dirty_;
    std::map<std::string, std::string> put_;
    std::set<std::string> removed_;
    CopiedEntries copied_;
    std::uint64_t dom_budget_;  // what the parts parsed into DOMs may still cost
};

}  // namespace mirukare::workbook
