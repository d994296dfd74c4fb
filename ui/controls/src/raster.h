// Pixel work for composing the controls' frames in their offscreen buffers (32-bit RGB images)
// without a painter: clipped fills, copies, filled triangles and premultiplied blends.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>

namespace controls::raster {

void FillRect(QImage& dst, QRect r, QRgb c);
// Copies src's area `from` to `to` in dst, clipped on both sides.
void Blit(QImage& dst, QPoint to, const QImage& src, QRect from);
// Copies the whole of src.
inline void Blit(QImage& dst, QPoint to, const QImage& src) { Blit(dst, to, src, src.rect()); }
// Fills the triangle a, b, c (pixel centres inside or on its edges).
void FillTriangle(QImage& dst, QPoint a, QPoint b, QPoint c, QRgb colour);
// Mixes a premultiplied ARGB picture over dst at `to`.
void BlendOver(QImage& dst, QPoint to, const QImage& src);

}  // namespace controls::raster
