#pragma once
#include <string>
#include <utility>
#include <variant>

#include "result/result.hpp"

namespace amqp {

using result::Done;
using result::Fault;

// The client's failure value. Its text is what the fatal lines show. It has
// the four fields the client's error record is defined with; the program
// reads code and reason, and no one reads server and recover, which only
// say where the record came from.
struct ErrorRecord {
  int code = 0;
  std::string reason;
  bool server = false;   // the broker sent code and reason
  bool recover = false;  // a soft error the broker sent

  std::string text() const;  // Exception (%d) Reason: %q
};

ErrorRecord notOpenError();
ErrorRecord channelExhaustedError();
ErrorRecord mechanismError();
ErrorRecord credentialsError();
ErrorRecord vhostError();
ErrorRecord unexpectedReplyError();
ErrorRecord frameError();
ErrorRecord fieldSyntaxError();
ErrorRecord unexpectedFrameError();
ErrorRecord brokerError(int code, std::string reason);
ErrorRecord transportError(std::string reason);

// What the client fails with where the program meets it: an error record,
// or a plain text (the network's, the resolver's, TLS's and the URL rules'
// faults).
struct Failure {
  Failure(ErrorRecord record) : value(std::move(record)) {}
  Failure(Fault fault) : value(std::move(fault)) {}
  std::string text() const;

  std::variant<ErrorRecord, Fault> value;
};

// The client's outcomes: a value, or its Failure.
template <typename T>
using Result = result::Result<T, Failure>;
using Status = Result<Done>;

}  // namespace amqp
