#pragma once
#include <unistd.h>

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

}  // namespace console
