/*
 * Points descriptor 2 at a temporary file and puts the saved descriptor back on the first read or
 * on destruction; saved_ at -1 marks that as done, so it happens once.
 */
#include "capture.h"

#include <unistd.h>

namespace testsupport {

StderrCapture::StderrCapture() : file_(std::tmpfile()) {
  // Text buffered before the capture must reach the old target, not the file.
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(fileno(file_), 2);
}

StderrCapture::~StderrCapture() {
  restore();
  std::fclose(file_);
}

void StderrCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
}

std::string StderrCapture::text() {
  restore();
  std::string s;
  std::rewind(file_);
  for (int c; (c = std::getc(file_)) != EOF;) s.push_back(char(c));
  return s;
}

std::string AsciiStderrCapture::text() {
  std::string s = StderrCapture::text();
  for (const char* q : {"\xE2\x80\x98", "\xE2\x80\x99"})
    for (size_t at; (at = s.find(q)) != std::string::npos;) s.replace(at, 3, "'");
  return s;
}

}  // namespace testsupport
