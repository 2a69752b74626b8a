/*
 * Turns the connection's and the channel's state values into words for test messages. Each
 * function is a plain switch that returns a view of a string literal, so the result stays valid
 * for the whole run and nobody has to free it. The functions hold no state and can be called in
 * any order.
 */
#include "support/lifecycle.hpp"

namespace amqp::lifecycle {

std::string_view name(Stage stage) {
  switch (stage) {
    case Stage::idle: return "idle";
    case Stage::awaitingStart: return "awaiting start";
    case Stage::awaitingTune: return "awaiting tune";
    case Stage::awaitingOpenOk: return "awaiting open-ok";
    case Stage::open: return "open";
    case Stage::closing: return "closing";
    case Stage::closingOnError: return "closing on error";
    case Stage::closingOnErrorAwaited: return "closing on error, awaited";
    case Stage::givenUp: return "given up";
    case Stage::ended: return "ended";
  }
  // Reached by a value that no case names, such as an integer cast to the enum. As there is no
  // default case, a compiler that checks switches can point out an enumerator without a name.
  return "?";
}

std::string_view name(Event event) {
  switch (event) {
    case Event::connectStep: return "connect step";
    case Event::closingStep: return "closing step";
    case Event::start: return "start";
    case Event::tune: return "tune";
    case Event::openOk: return "open-ok";
    case Event::closeOk: return "close-ok";
    case Event::close: return "close";
    case Event::otherMethod: return "other method";
    case Event::protocolError: return "protocol error";
    case Event::refusal: return "refusal";
    case Event::failure: return "failure";
  }
  return "?";
}

}  // namespace amqp::lifecycle

namespace amqp::channel {

std::string_view name(Request request) {
  switch (request) {
    case Request::none: return "none";
    case Request::openOk: return "awaiting channel.open-ok";
    case Request::qosOk: return "awaiting qos-ok";
    case Request::consumeOk: return "awaiting consume-ok";
    // Worded apart from the plain qos-ok wait, so a report tells the two apart.
    case Request::qosOkAfterConsume: return "awaiting qos-ok after consume";
  }
  return "?";
}

std::string_view name(Content content) {
  switch (content) {
    case Content::none: return "none";
    case Content::awaitingHeader: return "awaiting header";
    case Content::awaitingBody: return "awaiting body";
  }
  return "?";
}

}  // namespace amqp::channel
