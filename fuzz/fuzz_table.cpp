// libFuzzer target: skipping a field table and reading it take the same
// bytes. skipTable checks what readTable would build, so both must accept, or
// both refuse with the same fault; and when both accept, both must stop at
// the same byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "amqp/codec/fields.hpp"
#include "amqp/codec/wire.hpp"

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
  Walk read = walk(bytes, [](wire::Reader& in) { wire::readTable(in); });
  Walk skip = walk(bytes, [](wire::Reader& in) { wire::skipTable(in); });
  if (read.ok != skip.ok || read.fault != skip.fault || read.left != skip.left) {
    std::fprintf(stderr,
                 "fuzz_table: readTable gives ok %d, fault \"%s\", %zu bytes left; "
                 "skipTable ok %d, fault \"%s\", %zu bytes left\n",
                 read.ok, read.fault.c_str(), read.left, skip.ok, skip.fault.c_str(), skip.left);
    std::abort();
  }
  return 0;
}
