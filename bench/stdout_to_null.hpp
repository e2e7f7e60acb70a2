// Points file descriptor 1 at /dev/null for the life of the guard, so that a benchmark of logging
// measures the program's work and not the terminal's; benchmark output resumes afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

class StdoutToNull {
 public:
  StdoutToNull() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~StdoutToNull() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int saved_;
};

}  // namespace bench
