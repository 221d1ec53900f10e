/*
 * Draws the application icon pixel by pixel into a new RGBA pixbuf, which the caller then owns and
 * must unref.
 */
#include "shell/app_icon.h"

#include <algorithm>
#include <cmath>

namespace shell {

GdkPixbuf* make_app_icon() {
  constexpr int kSize = 32;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Distance from the pixel's centre to the icon's centre (16, 16); pixel (0, 0) lies about
      // 21.9 away, outside the ring, so it stays transparent.
      const double distance = std::hypot(x + 0.5 - kSize / 2.0, y + 0.5 - kSize / 2.0);
      guchar* pixel = pixels + y * stride + x * 4;
      const bool ring = distance > 11.0 && distance <= 15.0;
      const bool disc = distance <= 11.0;
      pixel[0] = ring ? 0xa5 : 0x1e;
      pixel[1] = ring ? 0xb4 : 0x3a;
      pixel[2] = ring ? 0xfc : 0x8a;
      // Soft edge on the outer rim keeps the circle from looking jagged at 32 px.
      const double edge = std::clamp(15.5 - distance, 0.0, 1.0);
      // Alpha is full up to 14.5 and fades to 0 at 15.5; at distance 15.0 it comes to 127.
      pixel[3] = static_cast<guchar>((ring || disc) ? 255 * edge : 0);
    }
  }
  return icon;
}

}  // namespace shell
