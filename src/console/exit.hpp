#pragma once
#include <unistd.h>

#include <csignal>

#ifdef QR_COVERAGE
extern "C" void __gcov_dump();
#endif

namespace console {

// Ends the process at once with `status`, as _exit does. A coverage build
// writes its line counts first, which _exit would skip.
[[noreturn]] inline void exitNow(int status) {
#ifdef QR_COVERAGE
  __gcov_dump();
#endif
  _exit(status);
}

// A write to standard output or standard error found its reader gone
// (EPIPE). The kernel sends the broken-pipe signal itself for a pipe or a
// stream socket, but not for a Unix socket of records (seqpacket): raised
// here, the process ends the same way for every kind. Where the signal is
// ignored (main sets it to its default) the write's failure stands.
inline void readerGone() { std::raise(SIGPIPE); }

}  // namespace console
