#pragma once
#include <string_view>

namespace console {

// Writes all of `bytes` to the descriptor, looping over partial writes.
// False on a failure (errno tells which). A reader that has gone ends the
// process by the broken-pipe signal, as for any write.
bool writeAll(int fd, std::string_view bytes);

// Writes all of `bytes` to standard output, one whole print at a time: a
// print to a pipe that is larger than the pipe's atomic size, or one that
// takes more than one write, could otherwise have another print land in
// its middle.
bool writeOut(std::string_view bytes);

// One print to standard output.
void print(std::string_view text);

// The fatal line: local date and time, the message, a newline unless the
// message ends with one, in one write to standard error; then exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace console
