/*
 * Writes a Windows icon file from a list of images. Each image becomes either PNG data, at widths
 * of 256 or more, or a 32-bit bottom-up bitmap. A 6-byte header and one 16-byte directory entry
 * per image point at these blobs, which follow in the same order. Every number is stored
 * little-endian through put16 and put32.
 */
#include "tools/resources/ico_writer.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QtEndian>

namespace mirukare::tools {

namespace {

void put16(QByteArray& out, quint16 v) {
    v = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
}

void put32(QByteArray& out, quint32 v) {
    v = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

QByteArray png_data(const QImage& img) {
    QByteArray data;
    QBuffer buf(&data);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return data;
}

// A device-independent bitmap as an icon entry: header with doubled height, the
// colour rows bottom-up, then an all-clear AND mask (the alpha channel decides).
QByteArray dib_data(const QImage& src) {
    const QImage img = src.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    QByteArray out;
    put32(out, 40);
    // The header size is 40, with width, height, one plane and 32 bits, uncompressed; the
    // remaining fields are zero.
    put32(out, static_cast<quint32>(w));
    put32(out, static_cast<quint32>(h * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // BI_RGB
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb p = row[x];
            out.append(static_cast<char>(qBlue(p)));
            out.append(static_cast<char>(qGreen(p)));
            out.append(static_cast<char>(qRed(p)));
            out.append(static_cast<char>(qAlpha(p)));
        }
    }
    // The mask is 1 bit per pixel, with rows padded to 4 bytes. A width of 48 gives (48+31)/32 × 4
    // = 8 bytes per row.
    const int mask_row = ((w + 31) / 32) * 4;
    out.append(QByteArray(mask_row * h, '\0'));
    return out;
}

}  // namespace

bool write_ico(const QString& path, const std::vector<QImage>& images) {
    std::vector<QByteArray> entries;
    for (const QImage& img : images) entries.push_back(img.width() >= 256 ? png_data(img) : dib_data(img));

    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, static_cast<quint16>(images.size()));
    // The first blob starts after the header and all directory entries, so three images start at 6
    // + 48 = 54.
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int side = images[i].width();
        // Sides of 256 or more are stored as 0, which the format reads as 256; height is chosen by
        // the same width test.
        out.append(static_cast<char>(side >= 256 ? 0 : side));
        out.append(static_cast<char>(side >= 256 ? 0 : images[i].height()));
        out.append('\0');  // no palette
        out.append('\0');
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32(out, static_cast<quint32>(entries[i].size()));
        put32(out, offset);
        offset += static_cast<quint32>(entries[i].size());
    }
    for (const QByteArray& e : entries) out.append(e);

    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // The result is false when the file cannot be opened or not every byte was written.
    return f.write(out) == out.size();
}

}  // namespace mirukare::tools
