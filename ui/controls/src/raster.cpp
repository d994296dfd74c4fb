/*
 * Writes 32-bit pixels directly into QImage memory for fills, copies, triangles and alpha blends.
 * Each routine first clips its area to the image and returns, or draws no rows, when nothing is
 * left, so the address arithmetic that follows stays inside the buffer. Addresses are a row times
 * bytesPerLine plus four bytes a pixel, so the images must have a 32-bit format; the format is not
 * checked here.
 */
#include "raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace controls::raster {

void FillRect(QImage& dst, QRect r, QRgb c) {
  r = r.intersected(dst.rect());
  if (r.isEmpty()) return;
  // One look-up of the pixels (scanLine checks for sharing on every call).
  uchar* base = dst.bits();
  const qsizetype stride = dst.bytesPerLine();
  // A one-pixel column is one store per row, without a fill call for each.
  if (r.width() == 1) {
    for (int y = r.top(); y <= r.bottom(); ++y) reinterpret_cast<QRgb*>(base + y * stride)[r.left()] = c;
    return;
  }
  for (int y = r.top(); y <= r.bottom(); ++y) std::fill_n(reinterpret_cast<QRgb*>(base + y * stride) + r.left(), r.width(), c);
}

void Blit(QImage& dst, QPoint to, const QImage& src, QRect from) {
  from = from.intersected(src.rect());
  // Clip the destination and move the source with it.
  QRect target(to, from.size());
  const QRect clipped = target.intersected(dst.rect());
  if (clipped.isEmpty()) return;
  // The source moves by as much as the clip cut off. A 10 x 10 piece sent to x = -3 keeps columns
  // 0 to 6, so reading starts at source column 3 with width 7.
  from.translate(clipped.topLeft() - target.topLeft());
  from.setSize(clipped.size());
  const qsizetype dstride = dst.bytesPerLine(), sstride = src.bytesPerLine();
  uchar* d = dst.bits() + clipped.top() * dstride + static_cast<size_t>(clipped.left()) * 4;
  const uchar* s = src.constBits() + from.top() * sstride + static_cast<size_t>(from.left()) * 4;
  const int n = clipped.width();
  // Rows of skin pieces are short: an inline copy beats a call per row.
  for (int y = 0; y < clipped.height(); ++y, d += dstride, s += sstride)
    std::copy_n(reinterpret_cast<const QRgb*>(s), n, reinterpret_cast<QRgb*>(d));
}

void FillTriangle(QImage& dst, QPoint a, QPoint b, QPoint c, QRgb colour) {
  const int top = std::max(std::min({a.y(), b.y(), c.y()}), 0);
  const int bottom = std::min(std::max({a.y(), b.y(), c.y()}), dst.height() - 1);
  const QPoint e[3][2] = {{a, b}, {b, c}, {c, a}};
  for (int y = top; y <= bottom; ++y) {
    // The range starts inverted, so a row that meets no edge keeps hi below lo and is skipped.
    double lo = 1e9, hi = -1e9;
    for (const auto& edge : e) {
      const QPoint p = edge[0], q = edge[1];
      if ((y < std::min(p.y(), q.y())) || (y > std::max(p.y(), q.y()))) continue;
      // A level edge adds both its ends; this also keeps the division below from having a zero
      // divisor.
      if (p.y() == q.y()) {
        lo = std::min<double>({lo, double(p.x()), double(q.x())});
        hi = std::max<double>({hi, double(p.x()), double(q.x())});
        continue;
      }
      // Linear crossing of the row: the edge (0,0) to (4,8) meets y = 2 at x = 1.
      const double x = p.x() + double(q.x() - p.x()) * (y - p.y()) / (q.y() - p.y());
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    if (hi < lo) continue;
    // Rounding inwards keeps whole x values within the crossings: 2.3 to 5.7 fills 3 to 5. The
    // small slack keeps a crossing that should be whole from losing its pixel to floating-point
    // error.
    const int x0 = std::max(static_cast<int>(std::ceil(lo - 1e-9)), 0);
    const int x1 = std::min(static_cast<int>(std::floor(hi + 1e-9)), dst.width() - 1);
    if (x1 < x0) continue;
    std::fill_n(reinterpret_cast<QRgb*>(dst.scanLine(y)) + x0, x1 - x0 + 1, colour);
  }
}

void BlendOver(QImage& dst, QPoint to, const QImage& src) {
  const QRect target = QRect(to, src.size()).intersected(dst.rect());
  if (target.isEmpty()) return;
  uchar* dbase = dst.bits();
  const uchar* sbase = src.constBits();
  const qsizetype dstride = dst.bytesPerLine(), sstride = src.bytesPerLine();
  for (int y = target.top(); y <= target.bottom(); ++y) {
    // Source offsets are measured from `to`, so with to.x() = -2 reading starts at source column
    // 2.
    const QRgb* s = reinterpret_cast<const QRgb*>(sbase + (y - to.y()) * sstride) + (target.left() - to.x());
    QRgb* d = reinterpret_cast<QRgb*>(dbase + y * dstride) + target.left();
    for (int x = 0; x < target.width(); ++x) {
      const QRgb p = s[x];
      const uint32_t a = qAlpha(p);
      if (a == 0) continue;
      if (a == 255) {
        d[x] = p | 0xFF000000u;
        continue;
      }
      // The source is already multiplied by its alpha, so just the old pixel is scaled, with 127
      // added for rounding. Red 100 at alpha 128 over red 200 gives 100 + (200 * 127 + 127) / 255
      // = 200. A channel no larger than its alpha cannot push the sum past 255.
      const uint32_t k = 255 - a;
      const QRgb q = d[x];
      d[x] = qRgb(qRed(p) + (qRed(q) * k + 127) / 255, qGreen(p) + (qGreen(q) * k + 127) / 255,
                  qBlue(p) + (qBlue(q) * k + 127) / 255);
    }
  }
}

}  // namespace controls::raster
