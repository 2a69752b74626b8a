/*
 * Lends the queue a stack-held Print, running the loop until it finishes.
 */
#include "console/print.hpp"

namespace console {

void print(loop::Loop& loop, Output& out, std::string_view text) {
  Print line{text};
  out.queue(&line);
  loop.runUntil([&] { return line.finished(); });
}

}  // namespace console
