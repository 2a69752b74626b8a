#include "amqp/codec/content.hpp"

namespace amqp {
namespace {

// Keeps no property.
struct Unkept {
  using Tables = wire::Check;
  wire::Check::Nothing nothing;
  void text(uint16_t, std::string_view) {}
  void octet(uint16_t, uint8_t) {}
  void timestamp(uint16_t, uint64_t) {}
  wire::Check::Table& table(uint16_t) { return nothing; }
};

}  // namespace

HeaderCheck checkContentHeader(std::string_view payload) {
  Unkept unkept;
  return walkContentHeader(payload, unkept);
}

}  // namespace amqp
