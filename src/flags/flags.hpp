#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// A small command-line option parser: options take one or two dashes,
// "-name value" or "-name=value"; "-h"/"-help" writes the usage text.
class FlagSet {
 public:
  // Each gives access to the option's current value, which starts as the default.
  std::string* defineString(std::string name, const std::string& def, std::string help);
  int64_t* defineInt(std::string name, int64_t def, std::string help);

  // Parses argv[1..argc). On a help request or a bad command line writes the
  // message and the usage text to standard error and ends the process with
  // exit status 2; otherwise returns with every value set.
  void parse(int argc, char** argv);

  // The same as a value, for tests: empty when parsing succeeded, else what
  // parse writes to standard error before it exits with status 2.
  std::optional<std::string> tryParse(int argc, char** argv);

  // Where in argv the last parse read the option's values, one span per
  // occurrence (a separate argument, or the part after '='), so that the
  // caller can overwrite a secret in place. Empty for an option not given.
  std::vector<std::span<char>> sources(std::string_view name) const;

  // The usage text, for the invocation name `program`.
  std::string usage(std::string_view program) const;

 private:
  struct Flag;
  std::vector<std::shared_ptr<Flag>> flags_;
};

}  // namespace flags
