#pragma once
// Resource files (icon, guide pictures, sample picture) live in "resources" beside
// the executable; the build copies them there.
#include <filesystem>
#include <string>

#include <QString>

namespace mirukare::ui {

std::filesystem::path resource_dir();
// Tests and the resource tools point the lookup elsewhere; an empty path restores it.
void set_resource_dir(const std::filesystem::path& dir);

// resource_dir() joined with a relative name such as "help_images/v1.3.6.2_01.png".
std::filesystem::path resource_path(const std::string& filename);
// The program icon, "v1.3.6.2.ico".
std::filesystem::path icon_path();

QString to_qstring(const std::filesystem::path& path);
QString to_qstring(const std::string& utf8);
std::string to_utf8(const QString& text);

}  // namespace mirukare::ui
