#pragma once
#include <string_view>
#include <utility>
#include <array>

namespace mirukare::core {

inline constexpr std::string_view APP_VERSION = "1.3.6.2";
inline constexpr std::string_view MANAGED_TAG = "[ManagedByApp]";

// Zone name and Japanese city label, in the order the main window offers them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TIMEZONE_MAP{{
    {"Asia/Tokyo", "東京"},
    {"Asia/Seoul", "ソウル"},
    {"Asia/Shanghai", "上海"},
    {"Asia/Singapore", "シンガポール"},
    {"Europe/London", "ロンドン"},
    {"America/Los_Angeles", "ロサンゼルス"},
    {"America/New_York", "ニューヨーク"},
}};

}  // namespace mirukare::core
