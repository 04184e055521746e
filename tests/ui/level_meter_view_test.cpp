// The level meter painted onto an image surface: the pixels say where the bars,
// the peak markers and the background are for given levels; and in the real
// window, when it is painted at all.
#include "ui/level_meter_view.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "pipeline/level_meter.h"
#include "playback/app_state.h"
#include "ui_fixture.h"

namespace {

struct Rgb {
  int r, g, b;
};

Rgb rgb_of(double r, double g, double b) {
  return {static_cast<int>(std::lround(r * 255)), static_cast<int>(std::lround(g * 255)),
          static_cast<int>(std::lround(b * 255))};
}

const Rgb kBlue = rgb_of(0.12, 0.38, 0.95);
const Rgb kRed = rgb_of(0.90, 0.10, 0.08);
const Rgb kBarEmpty = rgb_of(0.06, 0.08, 0.10);
const Rgb kPeak = rgb_of(1.0, 0.95, 0.78);
const Rgb kBackground = rgb_of(0.07, 0.09, 0.11);

// A painted meter and its pixels.
class PaintedMeter {
 public:
  PaintedMeter(int width, int height, const MeterLevels& levels, int surface_width = 0)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, surface_width > 0 ? surface_width : width, height)) {
    cairo_t* cr = cairo_create(surface_);
    paint_stereo_level_meter(cr, width, height, levels);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  // Painted by `paint` onto a surface of the kind the window paints on (the
  // meter's window), then read back.
  PaintedMeter(GtkWidget* meter, const std::function<void(cairo_t*)>& paint)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(meter),
                                            gtk_widget_get_allocated_height(meter))) {
    cairo_surface_t* like_window = gdk_window_create_similar_surface(
        gtk_widget_get_window(meter), CAIRO_CONTENT_COLOR, width(), height());
    cairo_t* cr = cairo_create(like_window);
    paint(cr);
    cairo_destroy(cr);
    cr = cairo_create(surface_);
    cairo_set_source_surface(cr, like_window, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(like_window);
    cairo_surface_flush(surface_);
  }
  ~PaintedMeter() { cairo_surface_destroy(surface_); }
  [[nodiscard]] int width() const { return cairo_image_surface_get_width(surface_); }
  [[nodiscard]] int height() const { return cairo_image_surface_get_height(surface_); }
  PaintedMeter(const PaintedMeter&) = delete;
  PaintedMeter& operator=(const PaintedMeter&) = delete;

  [[nodiscard]] Rgb at(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    uint32_t pixel;
    std::memcpy(&pixel, row + x * 4, 4);
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
            static_cast<int>(pixel & 0xff)};
  }

 private:
  cairo_surface_t* surface_;
};

::testing::AssertionResult near(Rgb seen, Rgb want) {
  if (std::abs(seen.r - want.r) <= 2 && std::abs(seen.g - want.g) <= 2 && std::abs(seen.b - want.b) <= 2) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel (" << seen.r << "," << seen.g << "," << seen.b << ") wanted ("
                                       << want.r << "," << want.g << "," << want.b << ")";
}

// 420 wide: bars from x 48 over 360 pixels, so -55 dBFS sits at x 228.
TEST(LevelMeterPixels, BarsFillToTheRmsAndMarkThePeak) {
  const PaintedMeter meter(420, 96, {.rms_left = -55.0, .rms_right = -22.0, .peak_left = -11.0, .peak_right = -110.0});
  EXPECT_TRUE(near(meter.at(60, 27), kBlue));
  EXPECT_TRUE(near(meter.at(224, 27), kBlue));
  EXPECT_TRUE(near(meter.at(232, 27), kBarEmpty));
  EXPECT_TRUE(near(meter.at(60, 57), kRed));
  EXPECT_TRUE(near(meter.at(332, 57), kRed));  // -22 dBFS: x 336
  EXPECT_TRUE(near(meter.at(340, 57), kBarEmpty));
  EXPECT_TRUE(near(meter.at(372, 27), kPeak));  // -11 dBFS: x 372, marker 371..373
  EXPECT_TRUE(near(meter.at(5, 45), kBackground));
}

TEST(LevelMeterPixels, SilenceLeavesEmptyBarsWithThePeakAtTheLeftEdge) {
  const PaintedMeter meter(420, 96, {});
  // The marker spans x 47..49; the bar's outline (centred on x 48) halves its
  // left pixel, which stays far brighter than outline over background alone.
  for (const int y : {27, 57}) {
    EXPECT_GT(meter.at(47, y).r, 150) << y;
    EXPECT_TRUE(near(meter.at(46, y), kBackground)) << y;
    EXPECT_TRUE(near(meter.at(60, y), kBarEmpty)) << y;
  }
}

TEST(LevelMeterPixels, LevelsOutsideTheScaleAreClamped) {
  const PaintedMeter meter(420, 96, {.rms_left = 6.0, .rms_right = -300.0, .peak_left = 6.0, .peak_right = -300.0});
  EXPECT_TRUE(near(meter.at(400, 27), kBlue));  // full bar (the peak marker sits at 407..409)
  EXPECT_TRUE(near(meter.at(60, 57), kBarEmpty));
}

// An allocation narrower than 320 is drawn as 320 wide: -55 dBFS at 48 + 130.
TEST(LevelMeterPixels, NarrowAllocationsAreDrawnAtTheMinimumWidth) {
  const PaintedMeter meter(200, 96, {.rms_left = -55.0, .rms_right = -55.0}, 320);
  EXPECT_TRUE(near(meter.at(174, 27), kBlue));
  EXPECT_TRUE(near(meter.at(182, 27), kBarEmpty));
}

}  // namespace

namespace {

// The meter in the real window is painted only when a level moved: at rest
// its frame tick asks for nothing, so an idle window does not redraw it.
class LevelMeterInWindow : public duv_ui_test::MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    if (HasFatalFailure()) return;
    reset_level_meter();
    g_signal_connect(g_gui.level_meter, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                       ++*static_cast<int*>(data);
                       return FALSE;
                     }),
                     &draws_);
    // Let the window settle: its first frames, the theme's transitions (some
    // 220 ms of a frame each after the window shows) and whatever the reset
    // asked for, until ten frame periods pass without painting the meter.
    ASSERT_TRUE(duv_ui_test::pump_until([&] {
      const int before = draws_;
      pump_ticks(10);
      return draws_ == before;
    })) << "the meter never stopped being redrawn in a window at rest";
    draws_ = 0;
  }
  // Runs the main loop for `count` periods of a 16 ms timer of its own, so the
  // meter's frame tick (same period) has had as many chances to ask for a frame.
  static void pump_ticks(int count) {
    int ticks = 0;
    const guint source = g_timeout_add(16, +[](gpointer data) -> gboolean {
      ++*static_cast<int*>(data);
      return TRUE;
    }, &ticks);
    EXPECT_TRUE(duv_ui_test::pump_until([&] { return ticks >= count; }));
    g_source_remove(source);
  }
  int draws_ = 0;
};

TEST_F(LevelMeterInWindow, RestingLevelsAreNotRedrawnAndAMovedLevelIs) {
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "during a session" : "idle");
    g_state.playback_active = session;
    pump_ticks(30);
    EXPECT_EQ(draws_, 0) << "the meter was redrawn with nothing changed";
    g_level_meter.rms_left = session ? -30.0f : -20.0f;
    ASSERT_TRUE(duv_ui_test::pump_until([&] { return draws_ > 0; }));
    draws_ = 0;
    // A move smaller than the meter can show is no reason to paint.
    g_level_meter.rms_left = g_level_meter.rms_left.load() + 0.01f;
    pump_ticks(30);
    EXPECT_EQ(draws_, 0);
  }
  g_state.playback_active = false;
}

// A meter frame paints the meter and nothing else of the window: neither the
// window and the box around the meter nor the volume slider, its label and
// the file path below it in the same scrolled area are drawn for the meter's
// rectangle when a level moves (music moves it at every block, so each such
// paint would cost the whole session long). Other parts of the window may
// animate meanwhile (a scroll bar fading): their paints are not the meter's.
struct DrawsOverTheMeter {
  GtkWidget* widget;
  int count = 0;
};

gboolean count_draw_over_meter(GtkWidget* widget, cairo_t* cr, gpointer data) {
  GdkRectangle clip;
  int x = 0;
  int y = 0;
  if (gdk_cairo_get_clip_rectangle(cr, &clip) &&
      gtk_widget_translate_coordinates(g_gui.level_meter, widget, 0, 0, &x, &y)) {
    const GdkRectangle meter{x, y, gtk_widget_get_allocated_width(g_gui.level_meter),
                             gtk_widget_get_allocated_height(g_gui.level_meter)};
    if (gdk_rectangle_intersect(&clip, &meter, nullptr)) ++static_cast<DrawsOverTheMeter*>(data)->count;
  }
  return FALSE;
}

TEST_F(LevelMeterInWindow, AMovingLevelRedrawsTheMeterAlone) {
  DrawsOverTheMeter others[] = {{g_gui.window},
                                {g_gui.main_box},
                                {g_gui.volume_scale},
                                {g_gui.volume_value_label},
                                {g_gui.audio_path_label}};
  for (DrawsOverTheMeter& other : others) {
    g_signal_connect(other.widget, "draw", G_CALLBACK(count_draw_over_meter), &other);
  }
  g_state.playback_active = true;
  for (int move = 1; move <= 5; ++move) {
    g_level_meter.rms_left = -60.0f + static_cast<float>(move) * 5.0f;
    ASSERT_TRUE(duv_ui_test::pump_until([&] { return draws_ >= move; }));
  }
  pump_ticks(5);
  g_state.playback_active = false;
  for (DrawsOverTheMeter& other : others) {
    g_signal_handlers_disconnect_by_data(other.widget, &other);
    EXPECT_EQ(other.count, 0) << G_OBJECT_TYPE_NAME(other.widget) << " was drawn over the meter " << other.count
                              << " times for " << draws_ << " meter frames";
  }
}

// The frame tick paints a moved level before it returns, straight into the
// meter's own window, without waiting for the window's next frame: what the
// screen holds then is exactly the whole meter painted for that level.
TEST_F(LevelMeterInWindow, AMovedLevelIsOnTheScreenWhenTheTickReturns) {
  const MeterLevels levels{-24.0, -41.5, -9.0, -30.0};
  g_level_meter.rms_left = static_cast<float>(levels.rms_left);
  g_level_meter.rms_right = static_cast<float>(levels.rms_right);
  g_level_meter.peak_left = static_cast<float>(levels.peak_left);
  g_level_meter.peak_right = static_cast<float>(levels.peak_right);
  follow_level_meter(false);
  EXPECT_EQ(draws_, 1) << "the tick left the frame to a later turn of the main loop";

  gdk_display_sync(gdk_display_get_default());
  GtkWidget* meter = g_gui.level_meter;
  GdkWindow* meter_window = gtk_widget_get_window(meter);
  const int width = gtk_widget_get_allocated_width(meter);
  const int height = gtk_widget_get_allocated_height(meter);
  // Only what lies on the screen can be read back (the window may reach past
  // a small screen's edge).
  GdkWindow* root = gdk_get_default_root_window();
  int left = 0;
  int top = 0;
  gdk_window_get_origin(meter_window, &left, &top);
  const int shown_width = std::min(width, gdk_window_get_width(root) - left);
  const int shown_height = std::min(height, gdk_window_get_height(root) - top);
  ASSERT_GT(shown_width, 320);
  ASSERT_GT(shown_height, 70);
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(meter_window, 0, 0, shown_width, shown_height);
  ASSERT_NE(screen, nullptr);
  const PaintedMeter whole(meter, [&](cairo_t* cr) { paint_stereo_level_meter(cr, width, height, levels); });
  const int channels = gdk_pixbuf_get_n_channels(screen);
  const int stride = gdk_pixbuf_get_rowstride(screen);
  const guchar* pixels = gdk_pixbuf_get_pixels(screen);
  int differing = 0;
  for (int y = 0; y < shown_height; ++y) {
    for (int x = 0; x < shown_width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const Rgb want = whole.at(x, y);
      differing += p[0] != want.r || p[1] != want.g || p[2] != want.b;
    }
  }
  g_object_unref(screen);
  EXPECT_EQ(differing, 0) << "of " << shown_width * shown_height << " pixels on the screen";
}

}  // namespace

namespace {

// The window's meter keeps its scale painted once and paints only the levels
// over it: each frame shows exactly what painting the whole meter shows, for
// the levels of that frame.
TEST_F(LevelMeterInWindow, FramesShowTheWholeMeterForTheirLevels) {
  const MeterLevels frames[] = {{-20.0, -35.5, -6.0, -12.0}, {-110.0, -110.0, -110.0, -110.0}, {-3.0, -90.0, 0.0, -80.0}};
  for (const MeterLevels& levels : frames) {
    g_level_meter.rms_left = static_cast<float>(levels.rms_left);
    g_level_meter.rms_right = static_cast<float>(levels.rms_right);
    g_level_meter.peak_left = static_cast<float>(levels.peak_left);
    g_level_meter.peak_right = static_cast<float>(levels.peak_right);
    const PaintedMeter shown(g_gui.level_meter, [](cairo_t* cr) { gtk_widget_draw(g_gui.level_meter, cr); });
    const PaintedMeter whole(g_gui.level_meter, [&](cairo_t* cr) {
      paint_stereo_level_meter(cr, shown.width(), shown.height(), levels);
    });
    int differing = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        const Rgb a = shown.at(x, y);
        const Rgb b = whole.at(x, y);
        differing += a.r != b.r || a.g != b.g || a.b != b.b;
      }
    }
    EXPECT_EQ(differing, 0) << "pixels differ for rms " << levels.rms_left << "/" << levels.rms_right;
  }
}

}  // namespace
