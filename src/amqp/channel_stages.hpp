#pragma once
// A channel's two stages, each moved only by its own table: the request it
// waits on, and the delivery whose frames it is taking. A delivery may
// arrive while a request waits (before consume-ok), so the two move apart.
#include <cstddef>
#include <cstdint>

#include "amqp/stage_table.hpp"

namespace amqp::channel {

// The reply a channel's request waits for. A consume registers its
// subscription before the reply (deliveries may come first); a reply other
// than the one awaited then removes the registration.
enum class Request : uint8_t {
  none,
  openOk,  // where a channel begins: channel.open is out
  qosOk,
  consumeOk,          // the consume's registration hangs on the reply
  qosOkAfterConsume,  // a qos asked before the consume's reply: the
                      // registration hangs on this reply (the program asks
                      // one at a time)
};
inline constexpr size_t requestCount = static_cast<size_t>(Request::qosOkAfterConsume) + 1;

enum class RequestEvent : uint8_t {
  qos,
  consume,   // basic.consume, awaiting its consume-ok
  answered,  // a method that is no notice or delivery: the reply, right or wrong
};
inline constexpr size_t requestEventCount = static_cast<size_t>(RequestEvent::answered) + 1;

// A request asked replaces the one awaited; a reply when none waits answers
// nothing, and is dropped.
inline constexpr Move<Request, RequestEvent> requestMoves[] = {
    {Request::none, RequestEvent::qos, Request::qosOk},
    {Request::none, RequestEvent::consume, Request::consumeOk},
    {Request::openOk, RequestEvent::qos, Request::qosOk},
    {Request::openOk, RequestEvent::consume, Request::consumeOk},
    {Request::openOk, RequestEvent::answered, Request::none},
    {Request::qosOk, RequestEvent::qos, Request::qosOk},
    {Request::qosOk, RequestEvent::consume, Request::consumeOk},
    {Request::qosOk, RequestEvent::answered, Request::none},
    {Request::consumeOk, RequestEvent::qos, Request::qosOkAfterConsume},
    {Request::consumeOk, RequestEvent::consume, Request::consumeOk},
    {Request::consumeOk, RequestEvent::answered, Request::none},
    {Request::qosOkAfterConsume, RequestEvent::qos, Request::qosOkAfterConsume},
    {Request::qosOkAfterConsume, RequestEvent::consume, Request::consumeOk},
    {Request::qosOkAfterConsume, RequestEvent::answered, Request::none},
};
inline constexpr MoveTable<Request, RequestEvent, requestCount, requestEventCount> requestTable{
    requestMoves};

// The frames of one delivery: basic.deliver, its content header, its body.
enum class Content : uint8_t { none, awaitingHeader, awaitingBody };
inline constexpr size_t contentCount = static_cast<size_t>(Content::awaitingBody) + 1;

enum class ContentEvent : uint8_t {
  deliver,   // basic.deliver
  header,    // a content header
  body,      // a body frame
  complete,  // the body is whole: the delivery is handed on
  cut,       // another method cuts the content short: its delivery is dropped
};
inline constexpr size_t contentEventCount = static_cast<size_t>(ContentEvent::cut) + 1;

// A content frame out of place is dropped; with no content, there is
// nothing to cut.
inline constexpr Move<Content, ContentEvent> contentMoves[] = {
    {Content::none, ContentEvent::deliver, Content::awaitingHeader},
    {Content::awaitingHeader, ContentEvent::header, Content::awaitingBody},
    {Content::awaitingHeader, ContentEvent::cut, Content::none},
    {Content::awaitingBody, ContentEvent::body, Content::awaitingBody},
    {Content::awaitingBody, ContentEvent::complete, Content::none},
    {Content::awaitingBody, ContentEvent::cut, Content::none},
};
inline constexpr MoveTable<Content, ContentEvent, contentCount, contentEventCount> contentTable{
    contentMoves};

}  // namespace amqp::channel
