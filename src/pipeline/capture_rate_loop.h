#pragma once
// The state of a loopback capture's rate control, kept in the live cache;
// pipeline/ddr_rate_control.h says how it moves.
#include <cstdint>
#include <vector>

// One second's point of the delivery line: when, and how many frames the
// device had delivered beyond the sender's clock by then.
struct DeliveryPoint {
  double seconds = 0.0;
  double lead_frames = 0.0;
};

struct CaptureRateLoop {
  bool fed = false;
  int64_t last_feed_us = 0;
  // Frames fed since the delivery line started, counted from the first
  // block's arrival.
  uint64_t fed_frames = 0;
  int64_t delivery_anchor_us = 0;
  // The sender's packet clock as the pulls see it: one packet per 352 frames
  // from the first pull on.
  bool pull_clock_started = false;
  int64_t pull_anchor_us = 0;
  uint64_t pulled_packets = 0;
  // The packets the sender is usually owed (it moves with the sender's own
  // correction), and how many pulls in a row found it owed well beyond that.
  bool owed_known = false;
  double usual_owed = 0.0;
  uint64_t catch_up_pulls = 0;
  // The current window had such pulls: the sender, and so the host, stood
  // still in it.
  bool caught_up_in_window = false;
  // A stall beyond what the sender or the device is waited for ended in this
  // window: the level it leaves becomes the reference.
  bool rebase = false;
  std::vector<int64_t> window;  // the levels before the pulls of the current window
  // Each of those levels less the cached frames it counted: the frames on
  // their way from the device and the packets owed.
  std::vector<int64_t> window_offsets;
  // The greatest lead of a block fed over the windows gathered for the next
  // point of the line, and when.
  bool window_fed = false;
  double window_lead = 0.0;
  int64_t window_lead_us = 0;
  // The same for the current window alone.
  bool own_fed = false;
  double own_lead = 0.0;
  int64_t own_lead_us = 0;
  std::vector<DeliveryPoint> line;  // oldest first
  // When the start, stall or re-prime the line began after came, on the
  // safe side: its first point since them less a whole gathering's five
  // windows (the point comes after the second), never before the start;
  // the fresh starts after a takeover keep it; unset (negative) before it.
  double disturbed_seconds = -1.0;
  // The rebase due comes from a re-prime the device's deliveries went on
  // through, and the line is carried across it; and the time of the last
  // point it carried (negative when it started afresh), whose points the
  // windows gathered after the re-prime leave on it.
  bool carry_line = false;
  double carried_seconds = -1.0;
  // A carried line goes on from the first point after the gate opened
  // again, whatever step that point takes: the frames missing before it
  // (the loss the re-prime answered, a pause while the gate was shut) are
  // owed no more.
  bool rejoin_line = false;
  // How many windows each new point stands for, and how many of them passed
  // since the last point.
  uint32_t point_spacing = 1;
  uint32_t windows_gathered = 0;
  // The windows running in which the line ruled out the rate found before
  // it; once enough did, its slope is the device's rate.
  uint32_t ruled_out_windows = 0;
  bool line_followed = false;
  // Fresh starts still due to the followed line, each once it spans the
  // half minute: at the takeover, and once more after it.
  uint32_t fresh_lines = 0;
  // The rate the followed line gave when it last started afresh.
  double taken_ppm = 0.0;
  // The rate held before the line took over, and for how long the line had
  // measured it then: what that rate let the level drift.
  double held_ppm = 0.0;
  double held_seconds = 0.0;
  // The line's first point then: the deliveries at the held rate go on from
  // it. Once they departed from that by more than a path's latency settles,
  // the line's rate is confirmed as the device's.
  DeliveryPoint held_from;
  bool rate_confirmed = false;
  // The level is being won back toward the target level (far beyond it).
  bool winning_back = false;
  // Windows running whose smoothed level stood further than a re-prime's
  // share of the target from the target level; once enough did, the level
  // is won back whatever moved it (stood_far) until it is near it again.
  uint32_t far_windows = 0;
  bool stood_far = false;
  // Frames the device made that never reached the cache (the delivery line
  // stepped down by them), not yet won back.
  double lost_frames = 0.0;
  double lost_ppm = 0.0;  // the ratio's correction winning them back
  // Frames a gathered window's median, or a window within the point being
  // gathered, counted as lost that the line's next point is still to step
  // down by: the same frames are not lost twice.
  double lost_ahead_of_line = 0.0;
  // Of those, the frames a window within the point counted, which a later
  // window back on the line the step left shows were late, not lost.
  double lost_in_window = 0.0;
  // Frames the line's last point stepped up by: a path that hands over at
  // once what its own latency held (after a stall of the host) then delivers
  // nothing for that latency, and the next point steps down by as much,
  // which is no loss.
  double handed_early = 0.0;
  // The earliest delivery of the first window after a start or a rebase,
  // which the line leaves out (a start's backlog may tilt it): the line's
  // first point is judged against it for such a step up. Unset (negative
  // seconds) once judged, or where that window had no delivery.
  DeliveryPoint before_line{-1.0, 0.0};
  // The level the loop holds: the median of the first windows' medians
  // (gathered in reference_medians). Unset (negative) until then. After a
  // rebase or the line's takeover it moves only toward target_level.
  double reference = -1.0;
  // The first windows' medians are being gathered: at the start, after a
  // re-prime and after a rebase.
  bool gathering = true;
  std::vector<double> reference_medians, offset_medians;
  // The cache's trims counted so far, and the frames trimmed since the last
  // window gathered (a fall they made is no loss).
  uint64_t trims_seen = 0, gathering_trims = 0;
  // The level at the startup gate's opening (the first pull after it, at
  // the start, a re-prime or a re-bind), less what the cache trimmed since:
  // the windows gathered after it measure a fall from it. Unset (negative)
  // once they did, and once the sender's clock the level is measured
  // against moved.
  double opened_level = -1.0;
  // The level with the cache at its target: where it stood over the first
  // windows after the startup gate opened (at the start or after a
  // re-prime), and never above the target plus the level's offset from the
  // cache over those windows. Unset (negative) until then.
  double target_level = -1.0;
  double smoothed_level = 0.0;  // the windows' medians, smoothed over a few seconds
  // Windows running whose level stood more than a quarter of the target
  // below the smoothed level the first of them found (level_before_fall);
  // once two did (or a sender's backlog stood that far below it), the
  // cushion is lost and the cache is to be primed again.
  uint32_t short_windows = 0;
  double level_before_fall = 0.0;
  bool cushion_lost = false;
  double device_ppm = 0.0;     // the device's rate against the sender's, from the line
  double target_ppm = 0.0;     // where the ratio is slewing to
};
