#pragma once
// An outcome's failure as a test's message shows it, for the unit tests and
// the fuzz targets.
#include <string>

// The failure's text; empty for a success.
template <typename Result>
std::string failureText(const Result& r) {
  if (r.ok()) return "";
  if constexpr (requires { r.failure().text(); }) {
    return r.failure().text();
  } else {
    return r.failure().text;
  }
}
