#pragma once
// Writes several square pictures into one Windows .ico file: 32-bit bitmaps for the
// small sizes (read by every Windows version), PNG for 256 px, as Windows expects.
#include <QImage>
#include <QString>
#include <vector>

namespace mirukare::tools {

bool write_ico(const QString& path, const std::vector<QImage>& images);

}  // namespace mirukare::tools
