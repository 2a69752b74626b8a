// libFuzzer target: the walk over a field table takes the same bytes whether
// it only checks (what the client does) or builds the table (the tests'
// decoder): both must accept, or both refuse with the same fault; and when
// both accept, both must stop at the same byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "amqp/codec/fields.hpp"
#include "amqp/codec/wire.hpp"
#include "support/codec.hpp"

using namespace amqp;

namespace {

struct Walk {
  bool ok = false;
  std::string fault;
  size_t left = 0;  // bytes after the table
};

template <typename Read>
Walk walk(std::string_view bytes, Read read) {
  wire::Reader in(bytes);
  Walk w;
  try {
    read(in);
    w.ok = true;
    w.left = in.left();
  } catch (const wire::DecodeFault& f) {
    w.fault = f.text;
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Walk built = walk(bytes, [](wire::Reader& in) { test::readTable(in); });
  Walk checked = walk(bytes, [](wire::Reader& in) { wire::checkTable(in); });
  if (built.ok != checked.ok || built.fault != checked.fault || built.left != checked.left) {
    std::fprintf(stderr,
                 "fuzz_table: building gives ok %d, fault \"%s\", %zu bytes left; "
                 "checking ok %d, fault \"%s\", %zu bytes left\n",
                 built.ok, built.fault.c_str(), built.left, checked.ok, checked.fault.c_str(),
                 checked.left);
    std::abort();
  }
  return 0;
}
