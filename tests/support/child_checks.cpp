/*
 * Points a descriptor at a temporary file with dup2, then puts the original back on the first
 * finish() or, failing that, at destruction.
 */
#include "support/child_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::FILE* scratch = std::tmpfile();
  if (scratch == nullptr) return;
  file_ = dup(fileno(scratch));
  std::fclose(scratch);
  if (file_ < 0) return;
  // Text still buffered in stdio goes to the old target first, or it would land in the capture.
  std::fflush(nullptr);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

FdCapture::~FdCapture() { (void)finish(); }

std::string FdCapture::finish() {
  if (file_ < 0) return {};
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  std::string text;
  char buffer[4096];
  lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = read(file_, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(file_);
  file_ = -1;
  return text;
}
