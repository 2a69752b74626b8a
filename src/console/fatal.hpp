#pragma once
#include <string_view>

namespace console {

// Writes all of `bytes` to the descriptor, waiting as long as it takes.
// False on a failure (errno tells which). A reader that has gone ends the
// process by the broken-pipe signal, whatever kind of file the descriptor is.
bool writeAll(int fd, std::string_view bytes);

// The fatal line: local date and time, the message, a newline unless the
// message ends with one, in one write to standard error; then exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace console
