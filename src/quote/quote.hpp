#pragma once
#include <string>
#include <string_view>

namespace quote {

// The text between double quotes with backslash escapes: \" \\ \a \b \f \n
// \r \t \v, other controls below the space as \xNN, each byte outside valid
// UTF-8 as \xNN, other non-printable characters as \uNNNN or \UNNNNNNNN.
// Printable (kept as is): letters, marks, numbers, punctuation, symbols and
// the ASCII space.
std::string quote(std::string_view text);

// Whether a code point is printable in the sense above.
bool isPrint(char32_t c);

}  // namespace quote
