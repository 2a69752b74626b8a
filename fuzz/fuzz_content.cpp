// libFuzzer target: the walk over a content header checks in one mode and
// builds the properties in the other (the tests' decoder). The session relies
// on the check to accept exactly what a full read accepts, so both must
// accept, or both refuse with the same fault; and they must agree on the
// body size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "amqp/codec/content.hpp"
#include "support/codec.hpp"
#include "support/outcome.hpp"

using namespace amqp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto check = checkContentHeader(payload);
  auto parse = test::parseContentHeader(payload);
  const unsigned long long checkedSize = check.ok() ? check.value() : 0;
  const unsigned long long parsedSize = parse.ok() ? parse.value().bodySize : 0;
  if (check.ok() != parse.ok() || failureText(check) != failureText(parse) || checkedSize != parsedSize) {
    std::fprintf(stderr,
                 "fuzz_content: the check gives ok %d, fault \"%s\", body size %llu; "
                 "the parse ok %d, fault \"%s\", body size %llu\n",
                 check.ok(), failureText(check).c_str(), checkedSize, parse.ok(), failureText(parse).c_str(),
                 parsedSize);
    std::abort();
  }
  return 0;
}
