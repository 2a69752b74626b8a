#pragma once
#include <string_view>

#include "console/output.hpp"
#include "loop/loop.hpp"

namespace console {

// One print to `out`, whole, after whatever was queued before it. `loop`,
// the one `out` is on, runs while it waits for a slow reader.
void print(loop::Loop& loop, Output& out, std::string_view text);

}  // namespace console
