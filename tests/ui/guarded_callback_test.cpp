// A handler that throws, wired to a real GTK button: one fault line in the
// crash log and the console, and the window goes on handling events.
#include "ui/guarded_callback.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/fault_handlers.h"
#include "support/test_support.h"
#include "ui_fixture.h"

namespace {

using duv_ui_test::count_of;

// At namespace scope because the captureless handler cannot hold a reference to a local. It is not
// reset between cases, so the test compares against a value read just before the click.
int g_after_throw_clicks = 0;

const GuardedHandler kThrowsStandard{"Play Audio to Sonto/HomePod",
                                     [](GtkWidget*) { throw std::runtime_error("worker refused"); }};
// An int has no what() text, so this takes the unknown-exception line instead of the what= one.
const GuardedHandler kThrowsOther{"Clear Log", [](GtkWidget*) { throw 42; }};
const GuardedHandler kCounts{"Copy Log", [](GtkWidget*) { ++g_after_throw_clicks; }};

TEST(GuardedCallback, ThrowingHandlerLeavesOneFaultLineAndAResponsiveWindow) {
  std::string why;
  ASSERT_TRUE(duv_ui_test::gtk_ready(&why)) << why;
  duv_test::ScopedTempCwd cwd;
  struct Case {
    const GuardedHandler* handler;
    const char* line;
  };
  const Case cases[] = {
      {&kThrowsStandard, "zeVAdez GTK_CALLBACK_EXCEPTION: Play Audio to Sonto/HomePod what=worker refused"},
      {&kThrowsOther,
       "zeVAdez GTK_CALLBACK_EXCEPTION: Clear Log unknown Kpp/SEH exception (requires KVC /EHa for SEH containment)"},
  };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget* counting = gtk_button_new_with_label("counts");
  connect_guarded(counting, "clicked", kCounts);
  gtk_container_add(GTK_CONTAINER(box), counting);
  gtk_widget_show_all(window);

  for (const Case& c : cases) {
    GtkWidget* button = gtk_button_new_with_label("throws");
    connect_guarded(button, "clicked", *c.handler);
    gtk_container_add(GTK_CONTAINER(box), button);
    gtk_widget_show(button);
    // The log still holds the first case's line when the second runs. Cutting off the earlier
    // length leaves only what this click appended, so the expected count stays 1.
    const std::string before = duv_test::read_file_text(kCrashLogName);
    // The clicked signal is emitted synchronously, so the log can be read without running the main
    // loop.
    gtk_button_clicked(GTK_BUTTON(button));
    const std::string after = duv_test::read_file_text(kCrashLogName).substr(before.size());
    // The bare tag also catches an extra fault line with different wording, which the full-text
    // count would miss.
    EXPECT_EQ(count_of(after, "GTK_CALLBACK_EXCEPTION"), 1u) << after;
    EXPECT_EQ(count_of(after, c.line), 1u) << after;

    // Still responsive: a click and a timer both reach their handlers.
    const int clicks = g_after_throw_clicks;
    gtk_button_clicked(GTK_BUTTON(counting));
    EXPECT_EQ(g_after_throw_clicks, clicks + 1);
    bool timer_ran = false;
    g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          // FALSE removes the source after one run, so it does not write to this pass's local flag
          // again.
          return FALSE;
        },
        &timer_ran);
    EXPECT_TRUE(duv_ui_test::pump_until([&] { return timer_ran; }));
  }
  gtk_widget_destroy(window);
}

}  // namespace
