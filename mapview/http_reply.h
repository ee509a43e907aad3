// Reader of a tile server's reply head: the status line and the header
// lines up to the empty line, taken from the bytes received so far. It
// touches nothing but its arguments, so the download threads call it as the
// bytes arrive and the fuzzer calls it on anything.
//
// Format notes:
// - The status line is "HTTP/d.d NNN" with an optional reason after a
//   space; anything else in the first bytes refuses the reply at once,
//   without waiting for more.
// - Lines end in CR LF or a bare LF; a CR anywhere else, a NUL byte, a line
//   without a colon, a field name that is not a token or is followed by
//   white space, and folded (continued) lines make the head malformed.
// - Field names are compared without regard to case. A value starts after
//   the colon and any spaces or tabs, so "Content-Length:1234" is 1,234.
// - Content-Length must be digits alone; two that differ are malformed.
// - Retry-After is delta seconds or a date in the fixed form
//   "Sun, 06 Nov 1994 08:49:37 GMT"; a value of neither form is ignored.
//   Date is read in the same form, so that a dated Retry-After can be taken
//   relative to the server's own clock.
// - The head must fit in the room with the body it announces.
//
// Results of map_http_parse_reply:
//
//   code                 meaning
//   -------------------  ------------------------------------------------
//   map_http_incomplete  the head has not ended yet and there is room left
//   map_http_complete    the head is whole; the record is filled
//   map_http_malformed   the bytes cannot be a reply head
//   map_http_too_long    the room is full without the head's end, or the
//                        head and the body it announces exceed the room
#pragma once
#include <cstdint>

constexpr int32_t map_http_incomplete = 0;
constexpr int32_t map_http_complete = 1;
constexpr int32_t map_http_malformed = 2;
constexpr int32_t map_http_too_long = 3;

constexpr int64_t map_http_number_max = 999999999;  // larger numbers read as this; no room is that big

struct map_http_reply {
  int32_t status;          // 100..999
  uint32_t head_len;       // bytes up to and including the empty line: the body starts here
  int64_t content_length;  // bytes announced, -1 when none
  int32_t transfer_coded;  // a Transfer-Encoding line was present (the length does not delimit the body)
  int64_t retry_after;     // seconds, -1 when none in the delta form
  int64_t retry_at;        // seconds since 1970, -1 when none in the date form
  int64_t date;            // the server's clock, seconds since 1970, -1 when none
};

// data: len bytes received so far; room: the most the buffer holds.
int32_t map_http_parse_reply(const uint8_t* data, uint32_t len, uint32_t room, map_http_reply* out);

// A date in the fixed form above (n bytes, exactly 29): seconds since 1970,
// or -1 when it is not one.
int64_t map_http_parse_date(const char* text, uint32_t n);
