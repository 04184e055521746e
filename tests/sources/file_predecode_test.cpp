// The whole-file decode before set-up: its measures and its lines, judged by
// values worked out apart from the program (fingerprints by Python's integers).
#include <gtest/gtest.h>

#include "support/audio_file_fixture.h"
#include "sources/file_predecode.h"
#include "support/runtime_log_capture.h"

namespace {

class FilePredecode : public testing::Test {
 protected:
  // A stand-in program that writes exactly these PCM bytes and succeeds.
  void fake_program_writing(const std::string& octal_bytes) {
    // The bytes become printf's format string inside single quotes, so a case may hold octal
    // escapes but no percent sign or quote.
    decoder_.emplace("printf '" + octal_bytes + "'");
    // The input must exist, since a missing path fails before any decode; its one byte never
    // reaches the measured PCM.
    audio_fixture::write_bytes("input.mp3", {1});
  }
  duv_test::ScopedTempCwd dir_;
  duv_test::RuntimeLogCapture log_;
  std::optional<audio_fixture::ScopedFakeFfmpeg> decoder_;
};

TEST_F(FilePredecode, MeasuresWhatTheDecodeGave) {
  struct Case {
    const char* name;
    std::string bytes;  // printf octal escapes
    uint64_t frames;
    const char* rms;
    const char* peak;
    const char* fingerprint;
  };
  // Each escape is one zero byte, so a count of 16 gives 8 samples, or 4 stereo frames.
  const auto zeros = [](int count) {
    std::string octal;
    for (int i = 0; i < count; ++i) octal += "\\0";
    return octal;
  };
  // Six bytes are three samples: one whole frame, with the odd sample dropped. The bytes 0 and
  // octal 200 are little-endian -32768, which measures as 1.0. The last case has 10192 samples,
  // more than the 8192 that the fingerprint covers.
  const std::vector<Case> cases = {
      {"three_samples_make_one_frame", zeros(6), 1, "0.000000", "0.000000", "315446a086a23133"},
      {"silence", zeros(16), 4, "0.000000", "0.000000", "a31e272015f12c43"},
      {"full_scale_negative", "\\0\\200\\0\\200", 1, "1.000000", "1.000000", "dc97469e12a3b533"},
      {"only_8192_samples_fingerprinted", zeros(16384 + 4000), 5096, "0.000000", "0.000000", "be7fb0911be00383"},
  };
  for (const Case& c : cases) {
    fake_program_writing(c.bytes);
    // Resume frame 12 lies past the end of the shorter cases, yet the expected counts still cover
    // the whole decode.
    const PredecodedAudioFile result = predecode_audio_file_before_setup("input.mp3", 12);
    decoder_.reset();
    ASSERT_TRUE(result.pcm) << c.name;
    EXPECT_EQ(result.frames, c.frames) << c.name;
    EXPECT_EQ(result.pcm->size(), 2 * c.frames) << c.name;
    // The log keeps the lines of earlier cases, so the last match belongs to this one.
    const std::string ready = log_.texts_with("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_READY").back();
    EXPECT_NE(ready.find(" source_rms_full=" + std::string(c.rms) + " source_peak_full=" + c.peak +
                         " pcm_prefix_fnv64=" + c.fingerprint +
                         " action=connect_and_SETUP_RECORD_only_after_first_audio_packet_material_is_ready"),
              std::string::npos)
        << c.name << ": " << ready;
  }
}

TEST_F(FilePredecode, ARealFileIsReadyWithItsLengthAndLevel) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 1.0, 44100, 2, {"-c:a", "flac"}));
  const PredecodedAudioFile result = predecode_audio_file_before_setup("tone.flac", 300);
  ASSERT_TRUE(result.pcm);
  EXPECT_EQ(result.frames, 44100u);
  // Left 0.5 and right 0.25 sine amplitudes: RMS sqrt((0.125 + 0.03125) / 2).
  EXPECT_NEAR(result.source_rms_full, 0.279508, 0.001);
  // The peak is taken over both channels, so the louder left one sets it.
  EXPECT_NEAR(result.source_peak_full, 0.5, 0.001);
  ASSERT_EQ(log_.texts_with("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_BEGIN").size(), 1u);
  EXPECT_EQ(log_.texts_with("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_BEGIN")[0],
            "WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_BEGIN: reason=avoid_post_RECORD_silence_window "
            "first_RTP_must_be_ready_before_receiver_render_timeout path=tone.flac resume_frame=300");
  const auto ready = log_.texts_with("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_READY");
  ASSERT_EQ(ready.size(), 1u);
  // Only the start is compared, because the decode time differs from run to run.
  EXPECT_TRUE(ready[0].starts_with("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_READY: frames=44100 samples=88200 "
                                   "duration_ms=1000 decode_ms="))
      << ready[0];
}

TEST_F(FilePredecode, AnUndecodableFileAborts) {
  const PredecodedAudioFile result = predecode_audio_file_before_setup("missing.flac", 0);
  EXPECT_FALSE(result.pcm);
  EXPECT_EQ(result.frames, 0u);
  EXPECT_EQ(log_.texts_with("Audio preflight failed: file does not exist").size(), 1u);
  EXPECT_EQ(log_.texts_with("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_ABORT").at(0),
            "WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_ABORT: decoded_pcm_empty=true "
            "action=abort_before_HKP_SETUP_RECORD no_silent_receiver_session=true");
}

}  // namespace
