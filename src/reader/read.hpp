#pragma once

namespace reader {

// Connects, subscribes to queueName, prints and acknowledges what arrives
// during the reading window, then closes the connection. Failures before
// the subscription stands end the process with a fatal line.
void read();

}  // namespace reader
