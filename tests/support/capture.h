// Collects what is written to standard error (file descriptor 2) while it lives.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far; standard error is restored from here on.
  std::string text();

 private:
  void restore();
  std::FILE* file_;
  int saved_ = -1;
};

// The same, with UTF-8 quotation marks turned into ASCII ones, since LANG picks the style.
class AsciiStderrCapture : public StderrCapture {
 public:
  std::string text();
};

}  // namespace testsupport
