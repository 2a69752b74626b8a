#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace flags {

// A small command-line option parser: options take one or two dashes,
// "-name value" or "-name=value"; "-h"/"-help" asks for the usage text. It
// writes nothing: what a help request or a bad command line gives is the
// caller's to show.
class FlagSet {
 public:
  // Each gives access to the option's current value, which starts as the default.
  std::string* defineString(std::string name, const std::string& def, std::string help);
  int64_t* defineInt(std::string name, int64_t def, std::string help);
  // A text option whose default the usage text never shows.
  std::string* defineSecret(std::string name, const std::string& def, std::string help);

  // Parses argv[1..argc): Done when every value is set. A help request or a
  // bad command line is refused with the text to show: the usage text, after
  // the failure's message line for a bad command line.
  [[nodiscard]] result::Result<result::Done> parse(int argc, char** argv);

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
