// libFuzzer target: the walk over a content header checks in one mode and
// builds the properties in the other (the tests' decoder). The session relies
// on the check to accept exactly what a full read accepts, so both must
// accept, or both refuse with the same fault; and they must agree on the
// class id and the body size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "amqp/codec/content.hpp"
#include "support/codec.hpp"

using namespace amqp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  HeaderCheck check = checkContentHeader(payload);
  test::HeaderParse parse = test::parseContentHeader(payload);
  if (check.ok != parse.ok || check.fault != parse.fault ||
      check.classId != parse.header.classId || check.bodySize != parse.header.bodySize) {
    std::fprintf(stderr,
                 "fuzz_content: the check gives ok %d, fault \"%s\", class %u, body size %llu; "
                 "the parse ok %d, fault \"%s\", class %u, body size %llu\n",
                 check.ok, check.fault.c_str(), check.classId,
                 static_cast<unsigned long long>(check.bodySize), parse.ok, parse.fault.c_str(),
                 parse.header.classId, static_cast<unsigned long long>(parse.header.bodySize));
    std::abort();
  }
  return 0;
}
