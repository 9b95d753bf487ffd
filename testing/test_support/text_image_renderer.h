// Test support: renders lines of text with Pango and Cairo into a premultiplied BGRA bitmap (Cairo's
// ARGB32 on a little-endian machine) and reports where each line and word was drawn.
#pragma once

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "testing/test_support/font_leak_suppressions.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

struct PixelBox {
  int x = 0, y = 0, w = 0, h = 0;
};

struct TextLine {
  std::string text;
  int x = 0;
  int y = 0;  // top of the line's layout
};

struct RenderedWord {
  std::string text;
  PixelBox box;  // horizontal extent from the glyph positions, vertical from the line's ink
};

struct RenderedLine {
  PixelBox ink;
  std::vector<RenderedWord> words;
};

struct RenderedImage {
  platform::Bitmap bitmap;
  std::vector<RenderedLine> lines;
};

// Draws the lines in DejaVu Sans at fontPixels, in `ink` grey on a `paper` grey background.
inline RenderedImage renderText(int width, int height, const std::vector<TextLine>& lines, double fontPixels,
                                double paper = 1.0, double ink = 0.0) {
  RenderedImage out;
  out.bitmap.width = width;
  out.bitmap.height = height;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, paper, paper, paper);
  cairo_paint(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
  pango_font_description_set_absolute_size(font, fontPixels * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  cairo_set_source_rgb(cr, ink, ink, ink);
  for (const TextLine& line : lines) {
    pango_layout_set_text(layout, line.text.c_str(), -1);
    cairo_move_to(cr, line.x, line.y);
    pango_cairo_show_layout(cr, layout);
    PangoRectangle inkRect, logical;
    pango_layout_get_pixel_extents(layout, &inkRect, &logical);
    RenderedLine rendered;
    rendered.ink = {line.x + inkRect.x, line.y + inkRect.y, inkRect.width, inkRect.height};
    std::size_t start = 0;
    while (start <= line.text.size()) {
      std::size_t end = line.text.find(' ', start);
      if (end == std::string::npos) end = line.text.size();
      if (end > start) {
        PangoRectangle first, last;
        pango_layout_index_to_pos(layout, static_cast<int>(start), &first);
        pango_layout_index_to_pos(layout, static_cast<int>(end) - 1, &last);
        const int left = line.x + PANGO_PIXELS(first.x);
        const int right = line.x + PANGO_PIXELS(last.x + last.width);
        rendered.words.push_back(
            {line.text.substr(start, end - start), {left, rendered.ink.y, right - left, rendered.ink.h}});
      }
      start = end + 1;
    }
    out.lines.push_back(std::move(rendered));
  }
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  out.bitmap.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    std::memcpy(out.bitmap.row(y), data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                out.bitmap.bytesPerRow());
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return out;
}

// Writes the bitmap as a PNG file (through Cairo); false on failure.
inline bool writePng(const platform::Bitmap& bitmap, const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < bitmap.height; ++y) {
    std::memcpy(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), bitmap.row(y),
                bitmap.bytesPerRow());
  }
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace testsupport
