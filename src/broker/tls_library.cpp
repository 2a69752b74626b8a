#include "broker/tls_library.hpp"

#include <dlfcn.h>

namespace broker {
namespace {

#define BROKER_TEXT(x) #x
#define BROKER_SONAME(v) "libssl.so." BROKER_TEXT(v)

struct Loaded {
  TlsLibrary functions;
  std::string why;
  bool ok = false;
};

Loaded load() {
  Loaded loaded;
  // The major version of the headers the program was built with; libssl
  // brings libcrypto, and symbols are looked up through both. It stays
  // loaded for good.
  void* handle = dlopen(BROKER_SONAME(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    loaded.why = why ? why : "cannot load " BROKER_SONAME(OPENSSL_SHLIB_VERSION);
    return loaded;
  }
#define BROKER_TLS_LOOKUP(name)                                                           \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!loaded.functions.name) {                                                          \
    loaded.why = "no " #name " in " BROKER_SONAME(OPENSSL_SHLIB_VERSION);                \
    return loaded;                                                                       \
  }
  BROKER_TLS_FUNCTIONS(BROKER_TLS_LOOKUP)
#undef BROKER_TLS_LOOKUP
  loaded.ok = true;
  return loaded;
}

}  // namespace

const TlsLibrary* tlsLibrary(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace broker
