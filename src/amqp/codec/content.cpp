/*
 * Runs the shared content-header walk with a visitor whose hooks drop what they are given, so that
 * only the body-size or a fault comes back.
 */
#include "amqp/codec/content.hpp"

namespace amqp {
namespace {

// Visits every property and keeps none.
struct CheckProperties {
  using Tables = wire::Check;
  wire::Check::Ignored ignored;
  void text(uint16_t, std::string_view) {}
  void octet(uint16_t, uint8_t) {}
  void timestamp(uint16_t, uint64_t) {}
  wire::Check::Table& table(uint16_t) { return ignored; }
};

}  // namespace

result::Result<uint64_t> checkContentHeader(std::string_view payload) {
  CheckProperties check;
  return walkContentHeader(payload, check);
}

}  // namespace amqp
