/*
 * Keeps a list of options with defaults and fills in their values from the command line. The
 * define calls register an option and hand back a pointer to its live value, so they must come
 * before parse, which writes through to the same storage. While parsing, each value's place in
 * argv is recorded too, and sources later gives those places out. Failures carry the usage text,
 * built from the same list, back to the caller.
 */
#include "flags/flags.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "flags/parseint.hpp"
#include "quote/quote.hpp"

namespace flags {

struct FlagSet::Flag {
  enum class Kind { text, integer };
  Kind kind;
  std::string name;
  std::string help;
  std::string defText;  // the default as written when defined
  bool secret = false;  // the default is never shown
  std::string text;
  int64_t integer = 0;
  std::vector<std::span<char>> sources;  // in argv, every occurrence parsed
};

namespace {

// The kind word and the help text as the usage text shows them: a word
// between back-quotes in the help text names the value, else the kind does.
std::pair<std::string, std::string> kindAndHelp(std::string help, const std::string& kindWord) {
  // With the help text "listen on `port` number" the word is "port" and the help becomes "listen
  // on port number". The later quote is erased first, so that the index of the earlier one still
  // holds.
  size_t open = help.find('`');
  if (open != std::string::npos) {
    size_t close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = help.substr(open + 1, close - open - 1);
      help.erase(close, 1);
      help.erase(open, 1);
      return {word, help};
    }
  }
  return {kindWord, help};
}

}  // namespace

std::string* FlagSet::defineString(std::string name, const std::string& def, std::string help) {
  // The vector holds pointers to the options, so the address returned stays good when later
  // definitions make it grow.
  auto f =
      std::make_shared<Flag>(Flag{Flag::Kind::text, std::move(name), std::move(help), def, false, def, 0, {}});
  flags_.push_back(f);
  return &f->text;
}

int64_t* FlagSet::defineInt(std::string name, int64_t def, std::string help) {
  auto f = std::make_shared<Flag>(
      Flag{Flag::Kind::integer, std::move(name), std::move(help), std::to_string(def), false, {}, def, {}});
  flags_.push_back(f);
  return &f->integer;
}

std::string* FlagSet::defineSecret(std::string name, const std::string& def, std::string help) {
  std::string* value = defineString(std::move(name), def, std::move(help));
  flags_.back()->secret = true;
  return value;
}

std::string FlagSet::usage(std::string_view program) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  // std::string compares bytes as unsigned values.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const Flag* f : sorted) {
    auto [word, help] = kindAndHelp(f->help, f->kind == Flag::Kind::text ? "string" : "int");
    std::string entry = "  -" + f->name;
    if (!word.empty()) entry += " " + word;
    // Four bytes is the indent, the dash and a one-byte name with no value word, as in "  -v": its
    // help stays on the same line. "  -p int" is longer, so its help goes on the next.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += help;
    const std::string& d = f->defText;
    bool showDefault = !(d.empty() || d == "0" || d == "false") && !f->secret;
    if (showDefault) {
      entry += " (default ";
      entry += f->kind == Flag::Kind::text ? quote::quote(d) : d;
      entry += ")";
    }
    out += entry;
    out += "\n";
  }
  return out;
}

result::Result<result::Done> FlagSet::parse(int argc, char** argv) {
  std::string_view program = argc > 0 && argv[0] ? argv[0] : "";
  auto failure = [&](const std::string& message) { return result::Fault{message + "\n" + usage(program)}; };
  auto find = [&](std::string_view name) -> Flag* {
    for (const auto& f : flags_)
      if (f->name == name) return f.get();
    return nullptr;
  };

  // Only the recorded places are reset; values set by an earlier parse stay until they are given
  // again.
  for (const auto& f : flags_) f->sources.clear();
  int i = 1;
  while (i < argc) {
    char* argStart = argv[i];
    std::string_view arg = argStart;
    if (arg.size() < 2 || arg[0] != '-') break;  // empty, no dash, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options; nothing after it counts
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // The checks above leave at least one character in the name, so reading name[0] is in bounds.
    if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + std::string(arg));
    i++;

    std::optional<std::string_view> value;
    // The first '=' splits, so "-a=b=c" gives "b=c". "-a=" gives an empty value, which still
    // counts as given and takes no further argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* f = find(name);
    if (!f) {
      // Looked at only after the lookup failed, so a defined option of that name wins.
      if (name == "h" || name == "help") return result::Fault{usage(program)};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      // The next argument is the value, whatever it looks like.
      if (i >= argc) return failure("flag needs an argument: -" + std::string(name));
      argStart = argv[i++];
      value = argStart;
    }
    // The offset turns the read-only view back into writable argv bytes: for "-p=abc" it is 3,
    // with length 3.
    f->sources.emplace_back(argStart + (value->data() - argStart), value->size());

    if (f->kind == Flag::Kind::text) {
      f->text = std::string(*value);
    } else {
      // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8.
      auto n = parseInt(*value, 0, 64);
      if (!n.ok())
        return failure("invalid value " + quote::quote(*value) + " for flag -" + std::string(name) + ": " +
                       parseIntError(*value, n.failure().text));
      f->integer = n.value();
    }
  }
  return result::Done{};
}

std::vector<std::span<char>> FlagSet::sources(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f->sources;
  return {};
}

}  // namespace flags
