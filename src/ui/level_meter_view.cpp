#include "ui/level_meter_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pipeline/level_meter.h"
#include "playback/app_state.h"
#include "ui/gui_widgets.h"

namespace {

constexpr double kScaleMin = -110.0;
constexpr double kScaleSpan = 110.0;

}  // namespace

double meter_position(double dbfs, double bar_width) {
  return (std::clamp(dbfs, kScaleMin, 0.0) - kScaleMin) / kScaleSpan * bar_width + kMeterBarLeft;
}

void draw_meter_bar(cairo_t* cr, double x, double y, double width, double height, double rms_dbfs,
                    double peak_dbfs, bool left) {
  cairo_set_source_rgb(cr, 0.06, 0.08, 0.10);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  if (left) {
    cairo_set_source_rgb(cr, 0.12, 0.38, 0.95);
  } else {
    cairo_set_source_rgb(cr, 0.90, 0.10, 0.08);
  }
  cairo_rectangle(cr, x, y, std::max(meter_position(rms_dbfs, width) - x, 0.0), height);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1.0, 0.95, 0.78);
  cairo_rectangle(cr, meter_position(peak_dbfs, width) - 1.0, y, 2.0, height);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.40, 0.48, 0.55);
  cairo_rectangle(cr, x, y, width, height);
  cairo_stroke(cr);
}

namespace {

struct MeterFrame {
  double w, h, bar_width;
};

MeterFrame meter_frame(int width, int height) {
  const double w = std::max(width, 320);
  const double h = std::max(height, 92);
  return {w, h, std::max(w - kMeterBarLeft - 12.0, 40.0)};
}

// What does not move with the levels: the background, the channel letters,
// the ticks and their labels. Leaves the font face selected at size 10 and a
// line width of 1, as the levels' part expects them.
void paint_meter_scale(cairo_t* cr, const MeterFrame& f) {
  cairo_set_source_rgb(cr, 0.07, 0.09, 0.11);
  cairo_rectangle(cr, 0, 0, f.w, f.h);
  cairo_fill(cr);

  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  cairo_set_source_rgb(cr, 0.78, 0.84, 0.88);
  cairo_move_to(cr, 6, 31);
  cairo_show_text(cr, "L");
  cairo_move_to(cr, 6, 61);
  cairo_show_text(cr, "R");

  for (int v = -110; v <= 0; v += 5) {
    const double x = meter_position(v, f.bar_width);
    if (v % 10 == 0) {
      cairo_set_line_width(cr, 1.0);
      cairo_set_source_rgb(cr, 0.36, 0.43, 0.50);
    } else {
      cairo_set_line_width(cr, 0.5);
      cairo_set_source_rgb(cr, 0.22, 0.27, 0.32);
    }
    cairo_move_to(cr, x, 14);
    cairo_line_to(cr, x, 70);
    cairo_stroke(cr);
    if (v % 20 == 0) {
      char label[16];
      std::snprintf(label, sizeof label, "%+d", v);
      cairo_set_source_rgb(cr, 0.72, 0.78, 0.82);
      cairo_move_to(cr, x - 10, f.h - 8);
      cairo_show_text(cr, label);
    }
  }
}

// The bars and the title, over the scale.
void paint_meter_levels(cairo_t* cr, const MeterFrame& f, const MeterLevels& levels) {
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_line_width(cr, 1.0);
  draw_meter_bar(cr, kMeterBarLeft, 18, f.bar_width, 18, levels.rms_left, levels.peak_left, true);
  draw_meter_bar(cr, kMeterBarLeft, 48, f.bar_width, 18, levels.rms_right, levels.peak_right, false);

  char title[160];
  std::snprintf(title, sizeof title,
                "Stereo level meter  RMS  L %.1f dBFS   R %.1f dBFS   range -110 to 0 dBFS", levels.rms_left,
                levels.rms_right);
  cairo_set_font_size(cr, 11);
  cairo_set_source_rgb(cr, 0.86, 0.90, 0.94);
  cairo_move_to(cr, 6, 11);
  cairo_show_text(cr, title);
}

// The scale painted once per size on a surface like the window's, kept on
// the drawing area and freed with it: a frame then copies it and paints only
// the levels over it.
struct ScaleCache {
  cairo_surface_t* surface = nullptr;
  int width = 0;
  int height = 0;
};

void free_scale_cache(gpointer data) {
  auto* cache = static_cast<ScaleCache*>(data);
  if (cache->surface != nullptr) cairo_surface_destroy(cache->surface);
  delete cache;
}

cairo_surface_t* cached_scale(GtkWidget* widget, int width, int height, const MeterFrame& f) {
  auto* cache = static_cast<ScaleCache*>(g_object_get_data(G_OBJECT(widget), "qom-meter-scale"));
  if (cache == nullptr) {
    cache = new ScaleCache;
    g_object_set_data_full(G_OBJECT(widget), "qom-meter-scale", cache, free_scale_cache);
  }
  if (cache->surface != nullptr && cache->width == width && cache->height == height) return cache->surface;
  if (cache->surface != nullptr) cairo_surface_destroy(cache->surface);
  cache->surface = gdk_window_create_similar_surface(gtk_widget_get_window(widget), CAIRO_CONTENT_COLOR,
                                                     static_cast<int>(f.w), static_cast<int>(f.h));
  cache->width = width;
  cache->height = height;
  cairo_t* cr = cairo_create(cache->surface);
  paint_meter_scale(cr, f);
  cairo_destroy(cr);
  return cache->surface;
}

}  // namespace

void paint_stereo_level_meter(cairo_t* cr, int width, int height, const MeterLevels& levels) {
  const MeterFrame f = meter_frame(width, height);
  paint_meter_scale(cr, f);
  paint_meter_levels(cr, f, levels);
}

MeterLevels read_level_meter() {
  MeterLevels levels;
  levels.rms_left = g_level_meter.rms_left.load(std::memory_order_relaxed);
  levels.rms_right = g_level_meter.rms_right.load(std::memory_order_relaxed);
  levels.peak_left = g_level_meter.peak_left.load(std::memory_order_relaxed);
  levels.peak_right = g_level_meter.peak_right.load(std::memory_order_relaxed);
  return levels;
}

gboolean draw_stereo_level_meter(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const MeterFrame f = meter_frame(width, height);
  cairo_set_source_surface(cr, cached_scale(widget, width, height, f), 0, 0);
  cairo_paint(cr);
  paint_meter_levels(cr, f, read_level_meter());
  return FALSE;
}

namespace {

constexpr guint kMeterFrameMs = 16;

// The levels in the steps the meter shows (its text prints tenths of a dB;
// a bar moves about five pixels per dB): a smaller move is not redrawn.
MeterLevels shown_steps(const MeterLevels& levels) {
  const auto step = [](double dbfs) { return std::round(dbfs * 10.0) / 10.0; };
  return {step(levels.rms_left), step(levels.rms_right), step(levels.peak_left), step(levels.peak_right)};
}

// A meter whose levels sat still this many frames (about half a second) lets
// its frame tick rest; the 250 ms refresh wakes it when a level moves again.
constexpr int kStillFramesBeforeRest = 30;

// What the last requested frame shows, the frame tick while one runs, and how
// many frames in a row found nothing to redraw; GTK thread only.
MeterLevels g_requested_levels;
guint g_meter_frame_tick = 0;
int g_still_frames = 0;

// True when a level moved and a redraw was asked for.
bool redraw_if_moved() {
  const MeterLevels now = shown_steps(read_level_meter());
  if (g_gui.level_meter == nullptr || now == g_requested_levels) return false;
  g_requested_levels = now;
  gtk_widget_queue_draw(g_gui.level_meter);
  return true;
}

gboolean on_meter_frame(gpointer) {
  g_still_frames = redraw_if_moved() ? 0 : g_still_frames + 1;
  if (g_state.playback_active.load() && g_still_frames < kStillFramesBeforeRest) return TRUE;
  g_meter_frame_tick = 0;
  return FALSE;
}

}  // namespace

void follow_level_meter(bool session_running) {
  if (!redraw_if_moved() || !session_running || g_meter_frame_tick != 0) return;
  g_still_frames = 0;
  g_meter_frame_tick = g_timeout_add(kMeterFrameMs, on_meter_frame, nullptr);
}
