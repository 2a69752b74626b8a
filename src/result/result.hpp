#pragma once
// The one shape of an outcome at the program's module boundaries: a value,
// or what failed. Below the client a failure is a Fault, a plain text (the
// codec, the URL rules, the integer reader, the transport); where the client
// meets the program it is the client's Failure (amqp/error.hpp), an error
// record or such a text. An outcome that gives nothing else on success gives
// Done; "nothing" never stands for success.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace result {

// A failure as a plain text: what failed, in the words the fatal lines show.
struct Fault {
  std::string text;
};

// The value of an outcome that has nothing more to give than its success.
struct Done {};

template <typename T, typename E = Fault>
class Result {
 public:
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : value_(std::in_place_index<1>, std::move(failure)) {}
  // A failure that E is made of, such as an error record for the client's
  // Failure.
  template <typename F>
    requires(!std::is_same_v<F, E> && !std::is_convertible_v<F, T> && std::is_convertible_v<F, E>)
  Result(F failure) : value_(std::in_place_index<1>, E(std::move(failure))) {}

  bool ok() const { return value_.index() == 0; }
  T& value() { return std::get<0>(value_); }
  const E& failure() const { return std::get<1>(value_); }

 private:
  std::variant<T, E> value_;
};

}  // namespace result
