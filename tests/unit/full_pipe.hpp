#pragma once
// A pipe of one page, full, for standard output in tests: a body written to
// it waits for its reader.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

struct FullPipe {
  int fds[2] = {-1, -1};
  size_t size = 0;
  FullPipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    size = static_cast<size_t>(fcntl(fds[1], F_SETPIPE_SZ, 4096));
    EXPECT_EQ(write(fds[1], std::string(size, 'f').data(), size), static_cast<ssize_t>(size));
  }
  ~FullPipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  size_t held() const {
    int n = 0;
    ioctl(fds[0], FIONREAD, &n);
    return static_cast<size_t>(n);
  }
  std::string read(size_t n) const {
    std::string got(n, '\0');
    for (size_t at = 0; at < n;) {
      ssize_t r = ::read(fds[0], got.data() + at, n - at);
      if (r <= 0) break;
      at += static_cast<size_t>(r);
    }
    return got;
  }
};
