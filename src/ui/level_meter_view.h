#pragma once
// The stereo level meter across the top of the window: RMS bars and peak
// markers of both channels on a -110..0 dBFS scale.
#include <gtk/gtk.h>

struct MeterLevels {
  double rms_left = -110.0;
  double rms_right = -110.0;
  double peak_left = -110.0;
  double peak_right = -110.0;
  bool operator==(const MeterLevels&) const = default;
};

inline constexpr double kMeterBarLeft = 48.0;

// The x of a dBFS value on a bar that starts at kMeterBarLeft.
[[nodiscard]] double meter_position(double dbfs, double bar_width);
// Paints the whole meter for an allocation of width x height (floors 320 x 92).
void paint_stereo_level_meter(cairo_t* cr, int width, int height, const MeterLevels& levels);
void draw_meter_bar(cairo_t* cr, double x, double y, double width, double height, double rms_dbfs,
                    double peak_dbfs, bool left);
// The four levels of g_level_meter now.
[[nodiscard]] MeterLevels read_level_meter();
// The drawing area's "draw" handler: reads g_level_meter once and paints.
gboolean draw_stereo_level_meter(GtkWidget* widget, cairo_t* cr, gpointer unused);
// Gives the meter's drawing area a window of the display server's own once it
// is realized (on X11; other backends paint it as before), so that a frame of
// the meter repaints the meter alone.
void paint_meter_in_own_window(GtkWidget* meter);
// The meter of the window (g_gui.level_meter) follows the levels: each call
// (the window's 250 ms refresh) looks once, and a move it sees during a
// session starts a 16 ms frame tick; a level moved by a step the meter can
// show is painted at once (or, without a window of the meter's own, asked of
// GTK's next frame). The tick ends with the session or once
// the levels sat still for about half a second (a steady tone), so a meter
// at rest costs no drawing and no wake-ups of its own. GTK thread only.
void follow_level_meter(bool session_running);
