#pragma once
// A message envelope's bytes written and read directly for the shapes the proxy's traffic takes,
// the same bytes and the same fields protobuf's serialiser and parser give, without their
// general machinery (a descriptor-driven walk, a UTF-8 check of strings this side wrote).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common_protocol/message.pb.h"

namespace qorv::router::message_bytes {

// The size SerializeWithCachedSizesToArray writes for `message` (its cached sizes set, as
// ByteSizeLong sets them); true when write() gives the same bytes, false when the message (or its
// result or payload) carries unknown fields, which only protobuf writes back.
bool size_of(const protocol::Message& message, size_t& size);
// Writes the bytes of a message size_of accepted at `at`; returns the end.
uint8_t* write(const protocol::Message& message, uint8_t* at);

// Reads `bytes` into `message` (cleared, its result and payload absent) when every field is one
// the envelope declares with its own wire type, every string plain ASCII and every number short:
// what a plain parse gives them. False, with `message` in an unspecified state, for anything
// else (unknown fields, wider characters, negative codes, malformed bytes): such bytes are for
// the ordinary parser. A result or payload the bytes carry is attached from `spare_result` or
// `spare_payload` (cleared ones; new ones when empty).
bool read_plain(std::string_view bytes, protocol::Message& message, std::unique_ptr<protocol::Result>& spare_result,
                std::unique_ptr<google::protobuf::Any>& spare_payload);

}  // namespace qorv::router::message_bytes
