#pragma once
#include <string_view>

namespace console {

// Writes all of `bytes` to the descriptor, looping over partial writes.
// False on a failure (errno tells which). A reader that has gone ends the
// process by the broken-pipe signal, as for any write.
bool writeAll(int fd, std::string_view bytes);

// One write to standard output.
void print(std::string_view text);

// The fatal line: local date and time, the message, a newline unless the
// message ends with one, in one write to standard error; then exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace console
