// Loose date-time texts, as sheet cells hand them to the planning.
#include <cstdint>
#include <string>

#include "core/datetime.hpp"
#include "core/logic_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto dt = mirukare::core::parse_loose_datetime(text))
        (void)mirukare::core::format_datetime(*dt, "%Y-%m-%d %H:%M:%S");
    (void)mirukare::core::normalize_dt_for_compare(mirukare::core::LooseValue{text});
    return 0;
}
