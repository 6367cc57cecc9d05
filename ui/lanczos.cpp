/*
 * Resizes images with a separable Lanczos-3 filter. For one axis, make_taps precomputes the first
 * source index and the normalised weights of every output position. lanczos_resize runs a
 * horizontal pass into a float buffer, then a vertical pass into a premultiplied ARGB32 image.
 * sharp_pixmap sizes the result in device pixels and tags the pixmap with the ratio. Because the
 * work is done in premultiplied colour, the weighted sums mix colour and alpha consistently.
 */
#include "ui/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace mirukare::ui {

namespace {

constexpr double SUPPORT = 3.0;

double sinc(double x) {
    // sinc(0) is 1, which also avoids dividing by zero.
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// For every output position along one axis: the first source index and the
// normalised weights of the source samples that contribute to it.
struct AxisTaps {
    int taps_per_output = 0;
    std::vector<int> first;
    std::vector<float> weights;  // taps_per_output per output, zero-padded
};

AxisTaps make_taps(int in_size, int out_size) {
    AxisTaps t;
    const double scale = static_cast<double>(in_size) / out_size;
    // Downscaling widens the kernel so every source sample is heard.
    const double filter_scale = std::max(scale, 1.0);
    const double support = SUPPORT * filter_scale;
    // For example, shrinking 300 to 100 gives scale 3, support 9 and 19 taps per output. Any
    // enlargement keeps filter_scale at 1, giving support 3 and 7 taps.
    t.taps_per_output = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(static_cast<std::size_t>(out_size));
    t.weights.assign(static_cast<std::size_t>(out_size) * t.taps_per_output, 0.0f);
    std::vector<double> w(static_cast<std::size_t>(t.taps_per_output));
    for (int o = 0; o < out_size; ++o) {
        // Maps the output pixel's centre into source coordinates; at scale 3, output 0 lands on
        // source 1.0.
        const double centre = (o + 0.5) * scale - 0.5;
        // lo and hi bound the samples strictly inside the support. For example, centre 1.0 with
        // support 9 gives lo -7 and hi 10 before clamping.
        int lo = static_cast<int>(std::floor(centre - support)) + 1;
        int hi = static_cast<int>(std::floor(centre + support));
        // Samples outside the picture are left out; the rest are renormalised.
        lo = std::max(lo, 0);
        hi = std::min(hi, in_size - 1);
        // Caps the count at taps_per_output, so the weights fit in their slot.
        if (hi - lo + 1 > t.taps_per_output) hi = lo + t.taps_per_output - 1;
        double sum = 0.0;
        for (int i = lo; i <= hi; ++i) {
            const double v = lanczos3((i - centre) / filter_scale);
            w[static_cast<std::size_t>(i - lo)] = v;
            sum += v;
        }
        t.first[static_cast<std::size_t>(o)] = lo;
        float* dst = &t.weights[static_cast<std::size_t>(o) * t.taps_per_output];
        for (int i = lo; i <= hi; ++i) {
            // Dividing by the sum makes the kept weights add up to 1 even after edge samples were
            // dropped. A zero sum leaves all the weights at 0.
            const double v = sum != 0.0 ? w[static_cast<std::size_t>(i - lo)] / sum : 0.0;
            dst[i - lo] = static_cast<float>(v);
        }
    }
    return t;
}

std::uint8_t to_byte(float v) {
    const float r = std::round(v);
    // Rounds and clamps to 0–255, since the kernel's negative lobes can push sums outside that
    // range.
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

double lanczos3(double x) {
    if (x <= -SUPPORT || x >= SUPPORT) return 0.0;
    return sinc(x) * sinc(x / SUPPORT);
}

QImage lanczos_resize(const QImage& src_in, QSize size) {
    if (src_in.isNull()) return {};
    // A target side of zero or less becomes 1.
    const int out_w = std::max(1, size.width());
    const int out_h = std::max(1, size.height());
    const QImage src = src_in.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int in_w = src.width();
    const int in_h = src.height();

    // Horizontal pass into a float buffer (in_h rows of out_w pixels, 4 channels).
    const AxisTaps hx = make_taps(in_w, out_w);
    std::vector<float> mid(static_cast<std::size_t>(in_h) * out_w * 4);
    for (int y = 0; y < in_h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        float* out = &mid[static_cast<std::size_t>(y) * out_w * 4];
        for (int x = 0; x < out_w; ++x) {
            const int first = hx.first[static_cast<std::size_t>(x)];
            const float* w = &hx.weights[static_cast<std::size_t>(x) * hx.taps_per_output];
            // n stops at the row's end; slots past hi hold zero weights in any case.
            const int n = std::min(hx.taps_per_output, in_w - first);
            float c0 = 0, c1 = 0, c2 = 0, c3 = 0;
            const QRgb* p = row + first;
            for (int k = 0; k < n; ++k) {
                c0 += w[k] * static_cast<float>(qRed(p[k]));
                c1 += w[k] * static_cast<float>(qGreen(p[k]));
                c2 += w[k] * static_cast<float>(qBlue(p[k]));
                c3 += w[k] * static_cast<float>(qAlpha(p[k]));
            }
            out[x * 4 + 0] = c0;
            out[x * 4 + 1] = c1;
            out[x * 4 + 2] = c2;
            out[x * 4 + 3] = c3;
        }
    }

    // Vertical pass into the result.
    const AxisTaps vy = make_taps(in_h, out_h);
    QImage dst(out_w, out_h, QImage::Format_ARGB32_Premultiplied);
    std::vector<float> acc(static_cast<std::size_t>(out_w) * 4);
    for (int y = 0; y < out_h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const int first = vy.first[static_cast<std::size_t>(y)];
        const float* w = &vy.weights[static_cast<std::size_t>(y) * vy.taps_per_output];
        const int n = std::min(vy.taps_per_output, in_h - first);
        for (int k = 0; k < n; ++k) {
            // Zero-padded weights are skipped, saving a pass over the row.
            if (w[k] == 0.0f) continue;
            const float* in = &mid[static_cast<std::size_t>(first + k) * out_w * 4];
            for (int i = 0; i < out_w * 4; ++i) acc[static_cast<std::size_t>(i)] += w[k] * in[i];
        }
        auto* out = reinterpret_cast<QRgb*>(dst.scanLine(y));
        for (int x = 0; x < out_w; ++x) {
            const float* c = &acc[static_cast<std::size_t>(x) * 4];
            const std::uint8_t a = to_byte(c[3]);
            // Ringing may push a colour above its alpha; premultiplied pixels forbid that.
            out[x] = qRgba(std::min(to_byte(c[0]), a), std::min(to_byte(c[1]), a),
                           std::min(to_byte(c[2]), a), a);
        }
    }
    return dst;
}

QPixmap sharp_pixmap(const QImage& src, QSize size, qreal device_pixel_ratio) {
    // A ratio of zero or less is treated as 1. For example, 100×50 at ratio 1.5 is resized to
    // 150×75 device pixels.
    const qreal ratio = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    const QSize device(std::max(1, qRound(size.width() * ratio)), std::max(1, qRound(size.height() * ratio)));
    QPixmap out = QPixmap::fromImage(lanczos_resize(src, device));
    out.setDevicePixelRatio(ratio);
    return out;
}

}  // namespace mirukare::ui
