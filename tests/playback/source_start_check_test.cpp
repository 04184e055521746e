// The start check of a file session names the cause of a file that cannot be
// played as the system reports it: a folder that may not be searched is not a
// missing file. Each case runs as a user without privileges over the files
// (a child in a user namespace of its own, which leaves the files' owner
// unmapped), so permission bits stop the check for root as well.
#include "playback/worker/source_start_check.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace {

struct ChildAnswer {
  bool ran = false;
  std::string text;  // the problem, "(none)" when the file may start, or why the child failed
};

ChildAnswer start_problem_without_privileges(const std::string& path) {
  const duv_test::ForkedRun run = duv_test::run_forked(
      [] {
        if (unshare(CLONE_NEWUSER) == 0) return std::string();
        return std::string("unshare(CLONE_NEWUSER) failed: ") + std::strerror(errno);
      },
      [&] { return source_start_problem(SourceKind::AudioFile, path).value_or("(none)"); }, std::chrono::seconds(60));
  return {run.created && run.exit_code == 0, run.report};
}

void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(SourceStartCheck, AFileThatCannotPlayIsNamedWithItsOwnCause) {
  const duv_test::ScopedTempCwd dir;
  write_text("song.wav", "RIFF");
  write_text("empty.wav", "");
  write_text("unreadable.wav", "RIFF");
  std::filesystem::create_directory("a folder.wav");
  std::filesystem::create_directory("locked");
  write_text("locked/song.wav", "RIFF");
  ASSERT_EQ(chmod("unreadable.wav", 0), 0);
  ASSERT_EQ(chmod("locked", 0), 0);
  struct Case {
    const char* path;
    const char* problem;
  };
  const Case cases[] = {
      {"song.wav", "(none)"},
      {"gone.wav", "could not open the file \"gone.wav\": file does not exist"},
      {"locked/song.wav", "could not open the file \"locked/song.wav\": Permission denied"},
      {"song.wav/x", "could not open the file \"song.wav/x\": Not a directory"},
      {"a folder.wav", "could not open the file \"a folder.wav\": path is not a regular file"},
      {"empty.wav", "could not open the file \"empty.wav\": empty audio file"},
      {"unreadable.wav", "could not open the file \"unreadable.wav\": Permission denied"},
  };
  for (const Case& c : cases) {
    const ChildAnswer answer = start_problem_without_privileges(c.path);
    ASSERT_TRUE(answer.ran) << "a user namespace is required and could not be made: " << answer.text;
    EXPECT_EQ(answer.text, c.problem) << c.path;
  }
  EXPECT_EQ(source_start_problem(SourceKind::AudioFile, ""), "no audio file is chosen (choose one with Browse Audio)");
  ASSERT_EQ(chmod("locked", 0700), 0);
}

}  // namespace
