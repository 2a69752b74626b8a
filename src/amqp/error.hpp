#pragma once
#include <string>
#include <utility>
#include <variant>

namespace amqp {

// The client's failure value. Its text is what the fatal lines show.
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
ErrorRecord fieldTypeError();
ErrorRecord brokerError(int code, std::string reason);
ErrorRecord transportError(std::string reason);

// A failure: an error record, or a plain text (network, resolver, TLS and
// URL faults).
class Failure {
 public:
  Failure(ErrorRecord record) : value_(std::move(record)) {}
  Failure(std::string plain) : value_(std::move(plain)) {}
  std::string text() const;
  const ErrorRecord* record() const { return std::get_if<ErrorRecord>(&value_); }

 private:
  std::variant<ErrorRecord, std::string> value_;
};

// A value or a failure.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : value_(std::move(failure)) {}
  Result(ErrorRecord record) : value_(Failure(std::move(record))) {}
  bool ok() const { return value_.index() == 0; }
  T& value() { return std::get<0>(value_); }
  const Failure& failure() const { return std::get<1>(value_); }

 private:
  std::variant<T, Failure> value_;
};

struct Done {};
using Status = Result<Done>;

}  // namespace amqp
