// String and number utilities (strings.cpp). Text arguments are plain texts,
// stored texts (deciphered on the way in) or a value below 256 standing for
// one character.
// Results: copies return their destination, searches a pointer or null,
// parsers 0 for success and 1 for no number.
#pragma once
#include "runtime/rt_types.h"

// Character classes.
constexpr uint8_t text_upper_bit = 0x01;
constexpr uint8_t text_lower_bit = 0x02;
constexpr uint8_t text_digit_bit = 0x04;
constexpr uint8_t text_space_bit = 0x08;
constexpr uint8_t text_punct_bit = 0x10;
constexpr uint8_t text_control_bit = 0x20;
constexpr uint8_t text_blank_bit = 0x40;
constexpr uint8_t text_hex_bit = 0x80;
extern const uint8_t text_class[256];

// Copy, append and insert return their destination (dst, pos); in-place
// operations return the text. A character value (below 256) reads as that
// one-character text, the character 0 as an empty one; where a routine works
// in place or returns a pointer into its text, a character value reads as an
// empty text. Parsers write the value only when they return 0 and always set
// the end output (at the start of the text when no number was found).
int32_t text_len(txt_in t);
char* text_copy(char* dst, txt_in t);
char* text_copy_raw(char* dst, txt_in src);
char* text_copy_n(char* dst, txt_in t, int32_t n);
char* text_append(char* dst, txt_in t);
char* text_insert(char* pos, txt_in t);
int32_t text_compare(txt_in a, txt_in b);
int32_t text_compare_n(txt_in a, txt_in b, int32_t n);
int32_t text_compare_nocase(txt_in a, txt_in b);
char* text_find(txt_in t, txt_in sub);
int32_t text_replace_all(char* t, txt_in find, txt_in repl);
char* text_upper(char* t);
int32_t text_trim_right(char* t);
char* text_trim_left(char* t);
char* text_skip_space(txt_in t);
char* text_word_end(txt_in word);
int32_t text_word_count(txt_in t);
int32_t text_word_copy(txt_in t, int32_t n, char* out);
int32_t text_token_count(txt_in t);
char* text_token_nth(txt_in t, int32_t n);
int32_t text_token_copy(txt_in t, int32_t n, char* out);
int32_t text_parse_int(txt_in t, const char** end, int32_t* value);
int32_t text_parse_fixed(txt_in t, const char** end, int32_t decimals, int32_t* value);
int32_t text_parse_hex(txt_in t, const char** end, uint64_t* value);
char* text_skip_blank(txt_in t);
int32_t text_spaces_to_ascii(char* t);
// Makes control characters visible in place (ESC as ^[, DEL as ^?; line
// feeds and tabs stay), so outside text cannot steer the terminal it is
// shown on. The text stays within size bytes. Returns the new length.
int32_t text_make_visible(char* t, int32_t size);
