// What the capture explorer found over many seeds (bench/tool_capture_explorer):
// each row is a seed's disturbances as its failure printed them, kept to what
// still shows the fault, and judged by the same invariants
// (support/capture_explorer.h), so a fault found once stays mended.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/capture_explorer.h"

namespace capture_explorer_finds_test {

using capture_explorer::Kind;
using capture_explorer::Scenario;

// Seed 3141's losses: 20-40 ms every 23 s, each priming the cache again.
const std::vector<capture_explorer::Disturbance> kLossesEvery23s{
    {Kind::Loss, 16'285, 370}, {Kind::Loss, 39'273, 30},  {Kind::Loss, 62'261, 40}, {Kind::Loss, 85'249, 20},
    {Kind::Loss, 108'237, 30}, {Kind::Loss, 131'225, 20}, {Kind::Loss, 154'213, 20}};

struct Find {
  const char* name;
  Scenario scenario;
};

class CaptureExplorerFindsTest : public testing::TestWithParam<Find> {};

TEST_P(CaptureExplorerFindsTest, KeepsItsInvariants) {
  const Scenario& scenario = GetParam().scenario;
  const capture_explorer::Run run = capture_explorer::simulate(scenario);
  const std::vector<std::string> broken = capture_explorer::judge(scenario, run);
  for (const std::string& line : broken) ADD_FAILURE() << line << "\n  " << capture_explorer::describe(scenario);
  std::printf("[ explorer find ] %s: %s\n", capture_explorer::describe(scenario).c_str(),
              broken.empty() ? "kept every invariant" : "broke one");
}

INSTANTIATE_TEST_SUITE_P(
    Finds, CaptureExplorerFindsTest,
    testing::Values(
        // A re-bind to a device 900 ppm away on another clock: the model kept
        // the old device's rate, where the worker starts it afresh.
        Find{"rebind_from_fast_to_slow", Scenario{598, 423.0, 2, 360'000, {{Kind::Loss, 39'721, 530},
                                                                            {Kind::Loss, 69'375, 30},
                                                                            {Kind::Rebind, 110'767, 0, -500.0}}}},
        // A loss deeper than the cache leaves the sender late by about the
        // mark that starts a catch-up: each dip below the mark ended the
        // catch-up before the level was seen, and the lateness stood for 8 s
        // until a re-prime, where the catch-up now lasts until the sender is
        // back at its usual backlog.
        Find{"loss_deeper_than_the_cache",
             Scenario{694, 336.0, 3, 360'000, {{Kind::Loss, 20'127, 580}, {Kind::Loss, 40'570, 100}}}},
        // A train of short losses after a re-bind and a latency walk: the
        // same lateness stood past the train's end.
        Find{"train_of_losses_after_a_rebind",
             Scenario{420, -337.0, 3, 360'000,
                      {{Kind::Loss, 18'709, 2'761}, {Kind::Rebind, 80'705, 0, 374.0}, {Kind::Latency, 122'620, 21'121, 8.8},
                       {Kind::Loss, 153'153, 40}, {Kind::Loss, 154'424, 20}, {Kind::Loss, 155'695, 10},
                       {Kind::Loss, 156'966, 10}, {Kind::Loss, 158'237, 20}, {Kind::Loss, 159'508, 10},
                       {Kind::Loss, 160'779, 30}, {Kind::Loss, 162'050, 20}, {Kind::Loss, 163'321, 40},
                       {Kind::Loss, 164'592, 20}}}},
        // A latency walk bends the line where its points were taken and its
        // wander kept the line from telling a device 59 ppm off from the
        // sender's clock for minutes after the walk (+8 ppm at 220 s).
        Find{"latency_walk_hides_a_slow_device", Scenario{944, 59.0, 4, 360'000, {{Kind::Latency, 59'211, 40'434, 17.8}}}},
        // The same walk just after a re-prime, on a device 468 ppm off: the
        // rate was found only after a minute, and the level it let drain
        // was still being won back at -978 ppm at 180 s.
        Find{"latency_walk_after_a_reprime_hides_a_fast_device",
             Scenario{357, -468.0, 1, 360'000, {{Kind::Burst, 26'574, 2'813}, {Kind::Latency, 32'890, 7'061, 14.4}}}},
        // A rate taken from a latency walk outlived the re-primes after it:
        // a held burst's point kept the line from ruling it out, and the
        // level it let drift was won back beyond the device's rate at the
        // end (-138 ppm against -257).
        Find{"walked_rate_outlives_the_reprimes", Scenario{438, -257.0, 6, 360'000, {{Kind::Latency, 6'843, 66'933, 10.0},
                                                                                     {Kind::Burst, 96'488, 1'495},
                                                                                     {Kind::Loss, 126'510, 360},
                                                                                     {Kind::Burst, 152'771, 1'296},
                                                                                     {Kind::Burst, 171'043, 397}}}},
        // A rate taken while the latency walked after a re-bind outlived the
        // re-primes after it, and a second walk on the new line kept the
        // line from ruling it out for minutes (-474 ppm against -370 at 309 s).
        Find{"walked_rate_after_a_rebind_outlives_the_reprimes",
             Scenario{395, 21.0, 4, 360'000, {{Kind::Rebind, 27'908, 0, -370.0},
                                              {Kind::Latency, 30'269, 27'842, 3.6},
                                              {Kind::Loss, 77'693, 3'805},
                                              {Kind::Loss, 126'578, 240},
                                              {Kind::Latency, 138'199, 50'544, 8.3}}}},
        // A device off the sender's clock whose path's latency walked before
        // the line told its rate: the rate came late, its deliveries departed
        // from the rate held before beyond a latency's reach later still, and
        // the level it had let drift was then won back at hundreds of ppm
        // past the time the ratio was to stand at the device's rate (+262 ppm
        // against +146 in second 172 of the first row).
        Find{"fast_small_rise_at_start", Scenario{848, 146.0, 3, 360'000, {{Kind::Latency, 13'270, 38'209, 3.3}}}},
        Find{"fast_hidden_by_a_rise", Scenario{206, 158.0, 1, 360'000, {{Kind::Latency, 21'428, 39'709, 10.3}}}},
        Find{"fast_rise_then_fall", Scenario{168, 141.0, 5, 360'000, {{Kind::Latency, 53'761, 44'290, 9.6},
                                                                       {Kind::Latency, 155'000, 21'138, -4.8}}}},
        Find{"fast_held_path_and_two_rises", Scenario{254, 115.0, 4, 360'000, {{Kind::Burst, 11'631, 1'209},
                                                                                 {Kind::Latency, 23'352, 38'424, 4.9},
                                                                                 {Kind::Latency, 117'562, 52'546, 6.0}}}},
        Find{"fast_loss_train_then_rise",
             Scenario{385, 81.0, 6, 360'000, {{Kind::Loss, 5'373, 150}, {Kind::Loss, 7'729, 30}, {Kind::Loss, 10'085, 20},
                                              {Kind::Loss, 12'441, 30}, {Kind::Loss, 14'797, 10}, {Kind::Loss, 17'153, 40},
                                              {Kind::Loss, 19'509, 10}, {Kind::Loss, 21'865, 20}, {Kind::Loss, 24'221, 10},
                                              {Kind::Loss, 26'577, 20}, {Kind::Loss, 28'933, 10},
                                              {Kind::Latency, 76'607, 15'889, 14.0}}}},
        Find{"fast_bursts_losses_and_a_rise",
             Scenario{763, 336.0, 5, 360'000, {{Kind::Burst, 18'331, 1'235}, {Kind::Loss, 33'401, 330},
                                               {Kind::Loss, 34'198, 40}, {Kind::Loss, 34'995, 20}, {Kind::Loss, 35'792, 10},
                                               {Kind::Loss, 36'589, 30}, {Kind::Loss, 37'386, 30}, {Kind::Loss, 38'183, 40},
                                               {Kind::Loss, 38'980, 10}, {Kind::Loss, 39'777, 10}, {Kind::Loss, 40'574, 10},
                                               {Kind::Burst, 70'571, 2'645}, {Kind::Latency, 105'508, 33'993, 5.8}}}},
        Find{"fast_loss_then_rise", Scenario{800, 189.0, 6, 360'000, {{Kind::Loss, 23'067, 570},
                                                                        {Kind::Latency, 30'544, 24'707, 8.5}}}},
        Find{"rebind_to_fast_then_rise", Scenario{773, 276.0, 1, 360'000, {{Kind::Loss, 40'866, 2'433},
                                                                             {Kind::Rebind, 82'177, 0, 158.0},
                                                                             {Kind::Latency, 97'984, 23'964, 11.4}}}},
        Find{"rebind_from_slow_to_fast_then_rise",
             Scenario{801, -176.0, 6, 360'000, {{Kind::Loss, 51'535, 530}, {Kind::Burst, 57'784, 985},
                                                {Kind::Rebind, 97'272, 0, 194.0}, {Kind::Latency, 98'366, 39'806, 6.0}}}},
        // No disturbance at all: a device hundreds of ppm slow on a path of
        // a few ms of jitter. Once the line's points stood 16 windows apart,
        // a takeover restarted it from its newest point, the earliest
        // delivery of those 16 s, and extended that lone point flat: the
        // next point, 16 s of the device's rate further down, read as a lost
        // block, and the line after it as a rate 200 ppm nearer the
        // sender's (-293 ppm against -500 in second 995; -313 against -400
        // in second 788).
        Find{"slow_device_line_restarted_at_wide_spacing", Scenario{1, -500.0, 6, 1'100'000, {}}},
        Find{"slower_device_line_restarted_at_wide_spacing", Scenario{1, -400.0, 5, 900'000, {}}},
        Find{"rebind_after_gaps_then_rise",
             Scenario{908, -159.0, 4, 360'000, {{Kind::Burst, 17'407, 2'031}, {Kind::Loss, 68'725, 1'753},
                                                {Kind::Rebind, 121'786, 0, 189.0},
                                                {Kind::Latency, 133'767, 31'772, 15.4}}}},
        // A path 13-17 ms slower than at the start holds the device's blocks
        // and hands them over at once: the cache is primed again, and the
        // lump hands over early what the path's latency still held, then
        // nothing for that latency. The gate dropped what it held beyond it
        // at once, so the cache stood that latency below its target (a
        // gathered level 3636-3705 where 4000-4300 is usual) and was primed
        // once more five seconds later, with no gap of its own.
        Find{"held_path_after_a_rise",
             Scenario{1187, -252.0, 6, 360'000, {{Kind::Latency, 30'092, 21'492, 15.1},
                                                 {Kind::Burst, 66'216, 844},
                                                 {Kind::Latency, 120'323, 9'269, -14.5}}}},
        Find{"held_path_after_a_rise_and_gaps",
             Scenario{1754, -135.0, 6, 360'000, {{Kind::Loss, 49'530, 1'819}, {Kind::Latency, 82'854, 36'002, 15.7},
                                                 {Kind::Loss, 158'996, 1'199}, {Kind::Burst, 174'759, 2'606}}}},
        Find{"held_path_after_losses_and_a_rise",
             Scenario{1772, 475.0, 5, 360'000, {{Kind::Loss, 37'664, 230}, {Kind::Loss, 65'497, 10},
                                                {Kind::Loss, 93'330, 20}, {Kind::Latency, 151'224, 6'411, 13.4},
                                                {Kind::Burst, 163'389, 1'874}}}},
        Find{"held_path_after_a_long_rise",
             Scenario{1994, -351.0, 1, 360'000, {{Kind::Loss, 11'078, 2'982}, {Kind::Latency, 56'789, 27'750, 17.0},
                                                 {Kind::Loss, 109'069, 360}, {Kind::Burst, 167'214, 2'969}}}},
        Find{"held_paths_around_a_rebind",
             Scenario{1997, 84.0, 1, 360'000, {{Kind::Latency, 20'411, 23'886, 16.1}, {Kind::Burst, 87'290, 2'735},
                                               {Kind::Loss, 115'179, 100}, {Kind::Burst, 147'434, 1'372},
                                               {Kind::Rebind, 150'021, 0, 87.0}, {Kind::Loss, 157'194, 90},
                                               {Kind::Loss, 172'848, 10}}}},
        // A re-prime after a loss whose gate opened in the very millisecond a
        // held path began: the hold ran the cache dry and primed it again,
        // a gap of its own the judge took for none.
        Find{"held_path_as_the_gate_opens",
             Scenario{1336, 323.0, 1, 360'000,
                      {{Kind::Loss, 11'968, 580}, {Kind::Loss, 13'829, 20}, {Kind::Loss, 15'690, 40},
                       {Kind::Loss, 17'551, 20}, {Kind::Loss, 19'412, 10}, {Kind::Loss, 21'273, 10},
                       {Kind::Loss, 23'134, 20}, {Kind::Loss, 24'995, 40}, {Kind::Loss, 26'856, 40},
                       {Kind::Loss, 68'801, 280}, {Kind::Burst, 71'169, 1'797}, {Kind::Burst, 80'195, 2'362},
                       {Kind::Loss, 82'896, 410}, {Kind::Loss, 87'960, 40}, {Kind::Loss, 93'024, 20},
                       {Kind::Latency, 99'248, 26'953, 15.1}}}},
        // A loss of 150 ms a third of a second after a re-bind's gate opened,
        // before the first window after it was gathered: nothing told where
        // the level stood before it, so the catch-up took the sender's
        // lateness for where it now is, and it stood for 7 s, until the
        // windows gathered after that found the cushion lost.
        Find{"loss_just_after_a_rebind",
             Scenario{1563, 203.0, 4, 360'000, {{Kind::Loss, 51'651, 150}, {Kind::Rebind, 84'777, 0, -83.0},
                                                {Kind::Loss, 85'185, 150}, {Kind::Loss, 103'579, 40},
                                                {Kind::Loss, 121'973, 30}, {Kind::Loss, 140'367, 40},
                                                {Kind::Loss, 158'761, 20}}}},
        // A path's latency that rose 17 ms while the first windows after a
        // re-prime were gathered, on a device 92 ppm slow: the level stood
        // about 800 frames below where the cache stands at its target, the
        // small correction won back 26 frames a minute, and the cache stood
        // below half its target for good (1254 frames in second 223).
        Find{"latency_rise_as_a_reprime_gathers",
             Scenario{508, -92.0, 1, 360'000, {{Kind::Loss, 33'515, 100}, {Kind::Latency, 36'195, 11'029, 17.2},
                                               {Kind::Latency, 96'587, 6'246, -0.3}}}},
        // Frames lost a few times, the last a 10 ms block at 164 s: winning
        // them back at up to 1000 ppm went on until the last of them was
        // back, and the ratio's way back at its pace won some 250 frames
        // more, which then counted as a level far from the target and read
        // +87 ppm against a device at +32 in second 323.
        Find{"won_back_beyond_the_frames_lost",
             Scenario{823, 32.0, 4, 360'000, {{Kind::Loss, 22'468, 170}, {Kind::Loss, 66'922, 440},
                                              {Kind::Loss, 91'249, 30}, {Kind::Loss, 115'576, 40},
                                              {Kind::Loss, 139'903, 20}, {Kind::Loss, 164'230, 10}}}},
        // Short losses every 23 s, each primed the cache again: the line
        // after the last told the device's rate only at 194 s and confirmed
        // it at 251 s, and the level it had let drift was then won back at
        // hundreds of ppm until two minutes of the line had passed, the ratio
        // still coming back from it at its pace when it was to stand at the
        // device's rate (-309 ppm against -212 in second 275).
        Find{"losses_every_23s_then_a_late_rate",
             Scenario{3141, -212.0, 4, 360'000, kLossesEvery23s}},
        // The same losses on devices next to it: each re-prime of the train
        // started the line afresh and gave the large correction two minutes
        // afresh, so a rate told after the last one was won back at hundreds
        // of ppm 100 s after it, inside the minute judged from the last loss
        // longer than 20 ms (means of -57.5 and +62.5 ppm over seconds
        // 260..319, 50 allowed).
        Find{"losses_every_23s_then_a_late_rate_slower",
             Scenario{3141, -196.0, 4, 360'000, kLossesEvery23s}},
        Find{"losses_every_23s_then_a_late_rate_fast",
             Scenario{3141, 200.0, 4, 360'000, kLossesEvery23s}},
        // Losses every 17 s on a device 498 ppm slow, most priming the cache
        // again: a line started afresh at each told the rate only 39 s after
        // the last, and a form that then kept the large correction's two
        // minutes running from the start won back what the rate let drift
        // (770 frames) at the small bound alone: the level stood below half
        // the target in second 324 (1365 frames against 1408). The line now
        // goes on across such re-primes and takes the rate over in second
        // 62 (that of the rows above in second 55).
        Find{"losses_every_17s_on_a_slow_device",
             Scenario{2100, -498.0, 4, 360'000, {{Kind::Burst, 14'018, 2'193}, {Kind::Loss, 22'937, 180},
                                                 {Kind::Loss, 39'716, 10}, {Kind::Loss, 56'495, 30},
                                                 {Kind::Loss, 73'274, 40}, {Kind::Loss, 90'053, 10},
                                                 {Kind::Loss, 106'832, 40}, {Kind::Loss, 123'611, 20},
                                                 {Kind::Loss, 140'390, 30}, {Kind::Loss, 157'169, 30},
                                                 {Kind::Loss, 173'948, 40}}}},
        // A device 400 ppm fast, its rate told after a gap, left the level
        // 650 frames above where the cache stands at its target, and was
        // being won back when the path's latency rose by 18 ms within 2 s:
        // the level fell to about that mark, which was judged against where
        // it stood, found the cushion lost and primed the cache again
        // ("re-primes: one at 83.546 s with no gap since the one before").
        Find{"latency_rise_from_a_level_above_its_target",
             Scenario{1, 400.0, 3, 360'000, {{Kind::Loss, 20'000, 600}, {Kind::Latency, 80'000, 2'000, 18.0}}}},
        // A loss that primed the cache again, then the device silent while
        // the gate was shut: the line carried across the re-prime took the
        // silence for frames lost, and the windows gathered after it set
        // the level to hold that much too high, won back at -1000 ppm for
        // minutes ("ratio: -1000.0 ppm in second 213"); beyond a second of
        // silence, a form that missed it with no pull to see it did the
        // same. The carried line now rejoins at the first point after the
        // gate opened, and a silence beyond a second starts it afresh.
        Find{"silence_while_the_gate_is_shut",
             Scenario{8013, -400.0, 3, 330'000, {{Kind::Loss, 60'000, 30}, {Kind::Loss, 62'000, 200}}}},
        Find{"silence_beyond_a_second_while_the_gate_is_shut",
             Scenario{8013, -400.0, 3, 330'000, {{Kind::Loss, 60'000, 30}, {Kind::Loss, 62'000, 1'500}}}},
        // A latency that fell 14 ms after a re-bind looked like a device
        // 255 ppm fast to the line, whose next fresh start told the rate
        // again (-296 ppm): that was kept as the device's rate, not as a
        // takeover from the one the fall gave, so what that rate let drift
        // (700 frames) was won back only once the level had stood far for
        // half a minute, and still at hundreds of ppm when the ratio was to
        // stand at the device's rate (-400 ppm against -296 in second 291).
        Find{"latency_fall_after_a_rebind_taken_for_a_rate",
             Scenario{3576, -226.0, 6, 360'000, {{Kind::Latency, 13'513, 57'761, 15.9},
                                                 {Kind::Rebind, 127'158, 0, -296.0},
                                                 {Kind::Latency, 153'099, 17'378, -14.3}}}},
        // An 11 ms walk read as a device 215 ppm slow, on one 38 ppm fast:
        // the fresh line after the takeover told that rate apart 110 s into
        // the run, too late for the large correction of what it let drift,
        // and the small one with the level's stands on a line 10 ppm off
        // after the walk (+40 ppm against +38 in second 226; with the small
        // bound at 30 ppm, 50.1 ppm off).
        Find{"retaken_rate_won_back_in_time",
             Scenario{2908, 38.0, 5, 360'000, {{Kind::Loss, 12'937, 130}, {Kind::Burst, 40'545, 1'170},
                                               {Kind::Latency, 59'769, 5'866, 11.0},
                                               {Kind::Latency, 69'706, 25'461, 1.1}}}},
        // A 13 ms walk during the fresh line after a takeover of the right
        // rate (+449 ppm) was taken for the rate (-21 ppm) for half a
        // minute; the rate told again after it came too late for the large
        // correction, and the level then stood far for half a minute: won
        // back at 500 ppm whenever that came, it ran past the time the ratio
        // was to stand at the device's rate (+598 ppm against +452 in second
        // 258).
        Find{"level_stood_far_after_a_walk_won_back_in_time",
             Scenario{2331, 452.0, 3, 360'000, {{Kind::Loss, 25'966, 430}, {Kind::Loss, 50'824, 1'275},
                                                {Kind::Loss, 81'196, 580}, {Kind::Latency, 122'123, 15'834, 13.2}}}},
        // A path's latency that rose 12-15 ms over 2-6 s while the windows
        // after the gate's opening were gathered (after a loss, a suspend, a
        // re-bind): the opening puts the level below where the cache at its
        // target stands by what the sender takes at once beyond the gate's
        // headroom, up to about the quarter of the target the gathering's
        // end allowed a gap, and the rise took the rest: the cache was primed
        // again with no gap of its own ("re-primes: one at 101.728 s with no
        // gap since the one before"). The gathering now measures a fall from
        // the opening.
        Find{"latency_rise_after_a_loss_reprimed",
             Scenario{10679, 147.0, 3, 360'000, {{Kind::Burst, 79'112, 1'159}, {Kind::Loss, 94'162, 480},
                                                 {Kind::Latency, 95'370, 5'615, 12.1}}}},
        Find{"latency_rise_after_a_suspend",
             Scenario{11261, 439.0, 5, 360'000, {{Kind::Loss, 122'202, 3'902}, {Kind::Latency, 126'980, 2'419, 12.2}}}},
        Find{"latency_rise_after_a_rebind",
             Scenario{10583, 234.0, 2, 360'000, {{Kind::Rebind, 39'890, 0, -262.0}, {Kind::Latency, 41'553, 3'845, 14.9}}}},
        // A 30 ms loss in the windows gathered after a re-prime primed the
        // cache again, and a 20 ms loss that began a millisecond before that
        // gate opened took 818 frames from the cache it left: the gathering
        // after it found the cushion lost and primed the cache once more (at
        // 40.474 s), which the judge took for a re-prime with no gap of its
        // own, the loss having begun before the one before. A gap going on
        // after a re-prime is now the next one's own.
        Find{"loss_as_a_reprimed_gate_opens",
             Scenario{18455, -40.0, 2, 360'000, {{Kind::Loss, 28'075, 270}, {Kind::Loss, 31'769, 30},
                                                 {Kind::Loss, 35'463, 20}}}},
        // A device 24 ppm fast whose blocks the model stamped on its clock's
        // milliseconds: the deliveries came in a staircase of 44-frame steps,
        // which the half-minute line after the takeover read as +48.8 ppm,
        // and the win-back on top of it stood at +78.8 ppm in second 262. A
        // real device's blocks fall between the milliseconds, and the
        // model's now do.
        Find{"slightly_fast_device_after_a_held_path",
             Scenario{16512, 24.0, 1, 360'000, {{Kind::Burst, 27'349, 1'966}}}}),
    [](const testing::TestParamInfo<Find>& info) { return std::string(info.param.name); });

}  // namespace capture_explorer_finds_test
