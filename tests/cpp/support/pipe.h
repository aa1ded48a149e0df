// A pipe between a test and the processes it forks: children inherit both
// ends, the test closes its write end to see the end of what they sent.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::testing {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int rd() const { return fds[0]; }
  int wr() const { return fds[1]; }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace orvane::testing
