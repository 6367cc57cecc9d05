#pragma once
// Separable Lanczos-3 resampling for the guide pictures and the sample picture.
// Qt's own smooth scaling is bilinear-like; Lanczos keeps small text sharp.
#include <QImage>
#include <QPixmap>
#include <QSize>

namespace mirukare::ui {

// The Lanczos-3 kernel: sinc(x) * sinc(x / 3) for |x| < 3, else 0.
double lanczos3(double x);

// A copy of src scaled to size (each side at least 1). The result has premultiplied
// alpha (QImage::Format_ARGB32_Premultiplied). A null src gives a null image.
QImage lanczos_resize(const QImage& src, QSize size);

// src shown at `size` (logical pixels) on a screen with this device pixel ratio: scaled
// once to the screen's own pixels and marked with the ratio, so it is never stretched
// (and blurred) on the way to the screen.
QPixmap sharp_pixmap(const QImage& src, QSize size, qreal device_pixel_ratio);

}  // namespace mirukare::ui
