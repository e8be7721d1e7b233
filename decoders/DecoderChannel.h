#pragma once
// The decoder channel: the messages between the protocol objects, the port threads and
// servers, and the Decoder Manager. Each payload is stated once, as a small struct whose
// Transfer member lists its values in wire order; the producer writes a message from the
// struct and the consumer reads the struct back, so the two can never disagree on a layout.
//
//   DecoderRecords.h   records a protocol object turns into messages (decoder -> manager)
//   DecoderCommands.h  commands the manager sends to a port (manager -> protocol -> decoder)
//   DecoderInternal.h  the manager's own queue: port notices, datagrams, protocol log lines
//
// Every payload is little-endian and unaligned; a text is a u32 byte count and its bytes, a
// block a u32 count and its bytes. A record message starts with the i32 port number of the
// protocol object that read it and the u32 decoder id; a command starts with the i32 port
// number that routes it to a port thread and the u32 decoder id (0xFFFFFFFF: every decoder
// on that port). Where a layout differs from this, its struct says so.
//
// Some commands have an optional tail (a request without values, or a setting with them):
// the struct's presence flag says which, and a reader sets it from whether any bytes follow.
#include "decoders/DecoderCommands.h"
#include "decoders/DecoderInternal.h"
#include "decoders/DecoderLayout.h"
#include "decoders/DecoderRecords.h"
