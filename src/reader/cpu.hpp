#pragma once
#include <cstddef>

namespace reader {

// Every delivery passes from the reading task to printAndAck. With small
// bodies that hand-off costs more than the work itself, unless both tasks
// share one CPU: then it is a switch on that CPU, with the delivery still in
// its cache, instead of a wake-up sent across to another one.

// Keeps the calling thread, and every thread it starts from now on, on the
// CPU it is running on (one of those it is allowed), as batch threads when
// they ran under the default policy. Failing that, nothing changes.
void shareOneCpu();

// From this size on, copying bodies in and out is work enough to be worth a
// CPU each (measured: 16 B and 4 KiB bodies cost less CPU on one CPU, 16 KiB
// ones break even, 64 KiB ones drain faster spread).
inline constexpr size_t spreadFrom = 16 * 1024;

// Lets every thread of the process run on every CPU it was allowed before
// shareOneCpu, under the default policy again.
void spreadOut();

}  // namespace reader
