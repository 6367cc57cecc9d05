/*
 * Resolves resource files against a directory that defaults to "resources" beside the executable
 * and can be replaced through set_resource_dir, and converts between paths, UTF-8 strings and
 * QString.
 */
#include "ui/resources.hpp"

#include "core/config.hpp"
#include "core/paths.hpp"

namespace mirukare::ui {

namespace {
std::filesystem::path& override_dir() {
    // A function-local static exists from its first use; empty means no override is set.
    static std::filesystem::path dir;
    return dir;
}
}  // namespace

std::filesystem::path resource_dir() {
    const auto& o = override_dir();
    if (!o.empty()) return o;
    return core::executable_dir() / "resources";
}

void set_resource_dir(const std::filesystem::path& dir) { override_dir() = dir; }

std::filesystem::path resource_path(const std::string& filename) {
    return resource_dir() / core::path_from_utf8(filename);
}

std::filesystem::path icon_path() { return resource_path("v1.3.6.2.ico"); }

QString to_qstring(const std::filesystem::path& path) {
    // Going through u8string keeps non-ASCII path names intact whatever the platform's native
    // encoding.
    const std::u8string s = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(s.data()),
                             static_cast<qsizetype>(s.size()));
}

QString to_qstring(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string to_utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace mirukare::ui
