#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace broker {

// The part of OpenSSL that TLS connections use, loaded the first time one is
// made. A plain connection, the usual case, then starts without mapping and
// relocating libssl and libcrypto, which is most of the cost of starting the
// program. The headers still give every entry its type.
#define BROKER_TLS_FUNCTIONS(X)                                                                   \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_set_default_verify_paths)        \
  X(SSL_CTX_set_verify) X(SSL_CTX_set_options) X(SSL_CTX_ctrl) X(SSL_new) X(SSL_free)            \
  X(SSL_set_bio) X(SSL_get0_param) X(SSL_set1_host) X(SSL_ctrl) X(SSL_connect) X(SSL_get_error) \
  X(SSL_get_verify_result) X(SSL_read_ex) X(SSL_write_ex) X(SSL_shutdown)                        \
  X(X509_VERIFY_PARAM_set1_ip) X(X509_verify_cert_error_string) X(ERR_get_error)                 \
  X(ERR_clear_error) X(ERR_error_string_n) X(BIO_new) X(BIO_get_data) X(BIO_set_data)            \
  X(BIO_set_init) X(BIO_set_flags) X(BIO_clear_flags) X(BIO_get_new_index) X(BIO_meth_new)       \
  X(BIO_meth_set_write) X(BIO_meth_set_read) X(BIO_meth_set_ctrl) X(BIO_meth_set_create)     \
  X(SSL_has_pending)

struct TlsLibrary {
// `name` is a function's name, which cannot stand in parentheses after ::.
#define BROKER_TLS_ENTRY(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  BROKER_TLS_FUNCTIONS(BROKER_TLS_ENTRY)
#undef BROKER_TLS_ENTRY
};

// Loads the library once, for every thread; nullptr, with the reason in
// `why` if given, when it cannot be.
const TlsLibrary* tlsLibrary(std::string* why = nullptr);

}  // namespace broker
