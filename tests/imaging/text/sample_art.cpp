/*
 * Draws small pictures with Cairo, or fills them from a callback, and writes them as PNG files,
 * together with the XML texts that describe the frames. The drawing functions create a surface,
 * paint it, drop the context and hand the surface to Save, which encodes and destroys it, so it
 * must not be touched afterwards. Failures travel back as a plain bool. The rectangles and corner
 * points in the XML are typed out separately from the drawing code, so a changed picture size has
 * to be changed in both places.
 */
#include "tests/imaging/text/sample_art.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace vt4::test {
namespace {

// Cairo's ARGB32 holds premultiplied colour. Adding 127 before dividing by 255 rounds to nearest:
// 0x50FF0000 has alpha 80, so red becomes (255 * 80 + 127) / 255 = 80 and the result is
// 0x50500000.
uint32_t Premultiply(uint32_t p) {
  const uint32_t a = p >> 24;
  auto ch = [a](uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (ch((p >> 16) & 0xFF) << 16) | (ch((p >> 8) & 0xFF) << 8) | ch(p & 0xFF);
}

// Takes over the surface and destroys it on failure too. A surface that could not be created
// reports its error through the PNG writer, so callers need no check of their own.
bool Save(cairo_surface_t* s, const std::string& path) {
  cairo_surface_flush(s);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// A bead: a shaded disc of |rgb| centred at (cx, cy).
void Bead(cairo_t* cr, double cx, double cy, double r, double red, double green, double blue) {
  // The gradient starts on a small circle up and to the left of the centre, which puts the
  // highlight off-centre. For r = 9 at (12, 12) that circle has radius 1.5 and centre (9, 9).
  cairo_pattern_t* g = cairo_pattern_create_radial(cx - r / 3, cy - r / 3, r / 6, cx, cy, r);
  cairo_pattern_add_color_stop_rgb(g, 0, 1, 1, 0.9);
  cairo_pattern_add_color_stop_rgb(g, 0.5, red, green, blue);
  cairo_pattern_add_color_stop_rgb(g, 1, red * 0.4, green * 0.4, blue * 0.4);
  cairo_set_source(cr, g);
  // An arc joins onto any open path, so callers must arrive with the path already used up by a
  // fill or stroke.
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}

// The classic frame: a 96 x 96 picture in a 3 x 3 grid of 32-pixel pieces. The band is a gold
// moulding 24 pixels deep, beads along the edges, rosettes in the corners; the middle stays
// transparent (it is not used).
bool ClassicPicture(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 96, 96);
  cairo_t* cr = cairo_create(s);
  const double band = 24;
  // Moulding: a gradient across the band on each side, mitred at the corners.
  struct Side {
    // The gradient runs from the outer edge (x0, y0) to the inner edge (x1, y1); pts holds the
    // four corners of the trapezoid as x, y pairs.
    double x0, y0, x1, y1;
    double pts[8];
  } sides[] = {
      {0, 0, 0, band, {0, 0, 96, 0, 96 - band, band, band, band}},
      {0, 96, 0, 96 - band, {0, 96, 96, 96, 96 - band, 96 - band, band, 96 - band}},
      {0, 0, band, 0, {0, 0, band, band, band, 96 - band, 0, 96}},
      {96, 0, 96 - band, 0, {96, 0, 96 - band, band, 96 - band, 96 - band, 96, 96}},
  };
  for (const Side& side : sides) {
    cairo_pattern_t* g = cairo_pattern_create_linear(side.x0, side.y0, side.x1, side.y1);
    cairo_pattern_add_color_stop_rgb(g, 0.0, 0.35, 0.22, 0.05);
    cairo_pattern_add_color_stop_rgb(g, 0.35, 0.95, 0.78, 0.35);
    cairo_pattern_add_color_stop_rgb(g, 0.7, 0.70, 0.50, 0.15);
    cairo_pattern_add_color_stop_rgb(g, 1.0, 0.30, 0.18, 0.04);
    cairo_set_source(cr, g);
    cairo_move_to(cr, side.pts[0], side.pts[1]);
    for (int i = 2; i < 8; i += 2) cairo_line_to(cr, side.pts[i], side.pts[i + 1]);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }
  // Two beads per 32-pixel edge piece, so that tiles join seamlessly.
  for (int i = 0; i < 2; ++i) {
    // Centres fall at 40 and 56 in the piece spanning 32 to 64. Both end gaps are 8, half the
    // spacing of 16, so the rhythm carries on across a repeated piece.
    const double c = 32 + 8 + 16 * i;
    Bead(cr, c, 12, 5, 0.8, 0.1, 0.1);
    Bead(cr, c, 84, 5, 0.8, 0.1, 0.1);
    Bead(cr, 12, c, 5, 0.8, 0.1, 0.1);
    Bead(cr, 84, c, 5, 0.8, 0.1, 0.1);
  }
  for (double cx : {12.0, 84.0})
    for (double cy : {12.0, 84.0}) Bead(cr, cx, cy, 9, 0.1, 0.3, 0.8);
  cairo_destroy(cr);
  return Save(s, path);
}

// A snapshot card: off-white with a soft shadow line, a transparent window where the image
// shows, and a hand-drawn looking caption bar.
bool SnapshotPicture(const std::string& path, int w, int h, int wx0, int wy0, int wx1, int wy1) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.97, 0.96, 0.92);
  // Under the even-odd rule the inner rectangle is enclosed twice and stays unpainted, which
  // leaves the window transparent.
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_rectangle(cr, wx0, wy0, wx1 - wx0, wy1 - wy0);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
  cairo_set_line_width(cr, 2);
  // The 2-pixel line is centred one pixel outside the window, so it does not cover the opening:
  // with wx0 = 20 it spans x from 18 to 20.
  cairo_rectangle(cr, wx0 - 1, wy0 - 1, wx1 - wx0 + 2, wy1 - wy0 + 2);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 0.2, 0.3, 0.6, 0.6);
  cairo_set_line_width(cr, 3);
  const double base = wy1 + (h - wy1) * 0.55;
  cairo_move_to(cr, wx0 + 10, base);
  // Twelve steps zigzag 3 pixels around the base line and end 10 pixels short of the window's
  // right side.
  for (int i = 1; i <= 12; ++i)
    cairo_line_to(cr, wx0 + 10 + i * (wx1 - wx0 - 20) / 12.0, base + ((i % 2) ? -3 : 3));
  cairo_stroke(cr);
  cairo_destroy(cr);
  return Save(s, path);
}

}  // namespace

bool WritePng(const std::string& path, int w, int h,
              const std::function<uint32_t(int x, int y)>& pixel) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // A surface in error has no pixel memory, so the loop below must not run on it.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return false;
  unsigned char* data = cairo_image_surface_get_data(s);
  // The stride is in bytes and may exceed w * 4, so rows are located through the byte pointer.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) row[x] = Premultiply(pixel(x, y));
  }
  // Cairo has to be told that the pixels were changed behind its back.
  cairo_surface_mark_dirty(s);
  return Save(s, path);
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write; its result also
  // catches errors in flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

// Each later call stands to the left of "&& ok", so it still runs after an earlier file has
// failed.
bool WriteSampleFrames(const std::string& dir) {
  bool ok = ClassicPicture(dir + "/classic.png");
  ok = WriteText(
           dir + "/classic.xml",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<!-- A gold moulding with beads; the picture sits 24 pixels inside. -->\n"
           "<frame src=\"classic.png\" applywidth=\"0\">\n"
           "  <lefttop x=\"0\" y=\"0\" width=\"32\" height=\"32\" drawx=\"24\" drawy=\"24\"/>\n"
           "  <righttop x=\"64\" y=\"0\" width=\"32\" height=\"32\"/>\n"
           "  <rightbottom x=\"64\" y=\"64\" width=\"32\" height=\"32\" drawx=\"8\" drawy=\"8\"/>\n"
           "  <leftbottom x=\"0\" y=\"64\" width=\"32\" height=\"32\"/>\n"
           "  <leftcenter x=\"0\" y=\"32\" width=\"32\" height=\"32\" repeat=\"true\"/>\n"
           "  <topcenter x=\"32\" y=\"0\" width=\"32\" height=\"32\" repeat=\"true\"/>\n"
           "  <rightcenter x=\"64\" y=\"32\" width=\"32\" height=\"32\" repeat=\"true\"/>\n"
           "  <bottomcenter x=\"32\" y=\"64\" width=\"32\" height=\"32\" repeat=\"true\"/>\n"
           "</frame>\n") &&
       ok;
  // The window corners (20, 20) and (380, 250) reappear as x1 to y4 in snapshot.xml.
  ok = SnapshotPicture(dir + "/snapshot_h.png", 400, 320, 20, 20, 380, 250) && ok;
  ok = SnapshotPicture(dir + "/snapshot_v.png", 320, 400, 20, 20, 300, 320) && ok;
  ok = WriteText(
           dir + "/snapshot.xml",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<!-- A snapshot card: landscape and portrait pictures, the image in the window. -->\n"
           "<frame>\n"
           "  <horizontal src=\"snapshot_h.png\" x1=\"20\" y1=\"20\" x2=\"380\" y2=\"20\"\n"
           "              x3=\"20\" y3=\"250\" x4=\"380\" y4=\"250\"/>\n"
           "  <vertical src=\"snapshot_v.png\" x1=\"20\" y1=\"20\" x2=\"300\" y2=\"20\"\n"
           "            x3=\"20\" y3=\"320\" x4=\"300\" y4=\"320\"/>\n"
           "</frame>\n") &&
       ok;
  return ok;
}

bool WriteSampleLogo(const std::string& dir) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 180, 64);
  cairo_t* cr = cairo_create(s);
  const double r = 14;
  cairo_new_sub_path(cr);
  // The outline is inset by 2 pixels so that its 2-pixel stroke fits on the surface. Cairo links
  // the four arcs with straight sides.
  cairo_arc(cr, 180 - r - 2, r + 2, r, -M_PI / 2, 0);
  cairo_arc(cr, 180 - r - 2, 64 - r - 2, r, 0, M_PI / 2);
  cairo_arc(cr, r + 2, 64 - r - 2, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 2, r + 2, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0.05, 0.1, 0.25, 0.55);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);
  Bead(cr, 32, 32, 16, 0.95, 0.55, 0.1);
  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 26);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
  cairo_move_to(cr, 56, 42);
  cairo_show_text(cr, "vintor4");
  cairo_destroy(cr);
  return Save(s, dir + "/logo.png");
}

}  // namespace vt4::test
