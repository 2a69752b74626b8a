/*
 * Makes the client's error records, from fixed codes and reasons or from what the caller passes,
 * and turns a failure into text.
 */
#include "amqp/error.hpp"

#include "quote/quote.hpp"

namespace amqp {

std::string ErrorRecord::text() const {
  return "Exception (" + std::to_string(code) + ") Reason: " + quote::quote(reason);
}

ErrorRecord notOpenError() { return {504, "channel/connection is not open"}; }
ErrorRecord channelExhaustedError() { return {504, "channel id space exhausted"}; }
ErrorRecord mechanismError() { return {403, "SASL could not negotiate a shared mechanism"}; }
ErrorRecord credentialsError() { return {403, "username or password not allowed"}; }
ErrorRecord vhostError() { return {403, "no access to this vhost"}; }
ErrorRecord unexpectedReplyError() { return {503, "unexpected command received"}; }
ErrorRecord frameError() { return {501, "frame could not be parsed"}; }
// throwFieldSyntax in wire.cpp throws this record's whole text, so rewording it also changes the
// fault parseMethod gives.
ErrorRecord fieldSyntaxError() { return {502, "invalid field or value inside of a frame"}; }
ErrorRecord unexpectedFrameError() { return {505, "unexpected frame received"}; }

ErrorRecord brokerError(int code, std::string reason) {
  bool soft = false;
  // A listed code counts as soft: 404 sets recover, 320 does not, and server is set for both.
  switch (code) {
    case 311: case 312: case 313: case 403: case 404: case 405: case 406:
      soft = true;
  }
  return {code, std::move(reason), true, soft};
}

ErrorRecord transportError(std::string reason) { return {501, std::move(reason)}; }

std::string Failure::text() const {
  // A record shows its code and quoted reason; a fault holds only text, shown unchanged.
  if (const auto* record = std::get_if<ErrorRecord>(&value)) return record->text();
  return std::get<Fault>(value).text;
}

}  // namespace amqp
