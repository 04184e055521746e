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

// A surface like the meter's window, kept on the drawing area under `key`
// and freed with it, made anew when the size changes; `fresh` says it was.
struct SizedSurface {
  cairo_surface_t* surface = nullptr;
  int width = 0;
  int height = 0;
};

void free_sized_surface(gpointer data) {
  auto* kept = static_cast<SizedSurface*>(data);
  if (kept->surface != nullptr) cairo_surface_destroy(kept->surface);
  delete kept;
}

cairo_surface_t* kept_surface(GtkWidget* widget, const char* key, int width, int height, bool& fresh) {
  auto* kept = static_cast<SizedSurface*>(g_object_get_data(G_OBJECT(widget), key));
  if (kept == nullptr) {
    kept = new SizedSurface;
    g_object_set_data_full(G_OBJECT(widget), key, kept, free_sized_surface);
  }
  fresh = kept->surface == nullptr || kept->width != width || kept->height != height;
  if (!fresh) return kept->surface;
  if (kept->surface != nullptr) cairo_surface_destroy(kept->surface);
  kept->surface = gdk_window_create_similar_surface(gtk_widget_get_window(widget), CAIRO_CONTENT_COLOR, width, height);
  kept->width = width;
  kept->height = height;
  return kept->surface;
}

// The scale, painted once per size: a frame copies it and paints only the
// levels over it.
cairo_surface_t* cached_scale(GtkWidget* widget, const MeterFrame& f) {
  bool fresh = false;
  cairo_surface_t* scale =
      kept_surface(widget, "qom-meter-scale", static_cast<int>(f.w), static_cast<int>(f.h), fresh);
  if (fresh) {
    cairo_t* cr = cairo_create(scale);
    paint_meter_scale(cr, f);
    cairo_destroy(cr);
  }
  return scale;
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
  cairo_set_source_surface(cr, cached_scale(widget, f), 0, 0);
  cairo_paint(cr);
  paint_meter_levels(cr, f, read_level_meter());
  return FALSE;
}

namespace {

// With music the meter paints some 25 frames a second. Drawn in the window's
// shared surface, each frame was an expose of the whole window: GTK walked
// every widget of it for the meter's rectangle and ran the window's frame
// bookkeeping with the display server. In an X window of its own the meter
// is painted alone, and its frame tick paints it at once (below).
// The X11 backend's window type is looked up by name: its header brings in
// Xlib's macros (None, Status, ...), which clash with names of our own.
void make_window_native(GtkWidget* meter, gpointer) {
  GdkWindow* window = gtk_widget_get_window(meter);
  const GType x11_window = g_type_from_name("GdkX11Window");
  if (x11_window != 0 && G_TYPE_CHECK_INSTANCE_TYPE(window, x11_window)) gdk_window_ensure_native(window);
}

// Paints a frame of the meter into its own window now, instead of asking GTK
// for one: GTK's frame cycle (the frame clock's phases, the invalidation, an
// expose, one more main loop turn) cost more than the painting. The frame is
// composed off screen and put on the window in one copy, so no half-painted
// meter shows. False when the meter has no window of its own or cannot be
// seen (GTK then paints it when asked, or when it shows again).
bool paint_frame_now(GtkWidget* meter) {
  GdkWindow* window = gtk_widget_get_window(meter);
  if (window == nullptr || !gdk_window_has_native(window) || !gdk_window_is_viewable(window)) return false;
  const int width = gtk_widget_get_allocated_width(meter);
  const int height = gtk_widget_get_allocated_height(meter);
  bool fresh = false;
  cairo_surface_t* frame = kept_surface(meter, "qom-meter-frame", width, height, fresh);
  cairo_t* cr = cairo_create(frame);
  gtk_widget_draw(meter, cr);
  cairo_destroy(cr);
  const cairo_rectangle_int_t whole{0, 0, width, height};
  cairo_region_t* region = cairo_region_create_rectangle(&whole);
  GdkDrawingContext* context = gdk_window_begin_draw_frame(window, region);
  if (context != nullptr) {
    cr = gdk_drawing_context_get_cairo_context(context);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, frame, 0, 0);
    cairo_paint(cr);
    gdk_window_end_draw_frame(window, context);
  }
  cairo_region_destroy(region);
  return context != nullptr;
}

}  // namespace

void paint_meter_in_own_window(GtkWidget* meter) {
  g_signal_connect_after(meter, "realize", G_CALLBACK(make_window_native), nullptr);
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
  if (!paint_frame_now(g_gui.level_meter)) gtk_widget_queue_draw(g_gui.level_meter);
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
