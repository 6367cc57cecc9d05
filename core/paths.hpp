#pragma once
// The one place where text and file system paths meet. Every path the program handles
// arrives or leaves as UTF-8; std::filesystem::path's own std::string conversions use
// the ANSI code page on Windows and would lose or refuse Japanese names.
#include <filesystem>
#include <string>
#include <string_view>

namespace mirukare::core {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace mirukare::core
