// Console keys: key table lookup, terminal byte decoder, pending-key queue
// and control events.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace {

// Short names for the modifier bits of con_key_event.state. Cases combine them with | (ctrl |
// alt), and use con_right_ctrl and con_right_alt directly where the right-hand key must give the
// same code as the left.
constexpr uint32_t alt = con_left_alt;
constexpr uint32_t ctrl = con_left_ctrl;
constexpr uint32_t shift = con_shift;

// ---------------------------------------------------------------------------
// Key table lookup on single events.

struct event_case {
  // Printed with a failing expectation so the case can be found in the output.
  const char* name;
  // scan, ch and state go unchanged into a con_key_event with repeat 1.
  uint16_t scan;
  uint8_t ch;
  uint32_t state;
  // Expected con_key_code result. -1 marks events that yield no key, such as a lone modifier or a
  // scan with no table entry.
  int32_t code;
};

// The character decides when no modifier column applies, so 'a' with scan 30 gives 'a'. With Ctrl
// the table column wins even over a delivered 'a', giving 1. Keypad minus (74) gives -1 with no
// character, but '-' with its character or with Shift. A scan past the table falls back to ch: 200
// with 'x' gives 'x', while 92 with no character gives -1. Alt with scan 0 gives -1 even when a
// character is present.
const event_case event_cases[] = {
    {"letter", 30, 'a', 0, 'a'},
    {"upper-case letter", 30, 'A', shift, 'A'},
    {"tab", 15, 9, 0, 9},
    {"shift tab", 15, 9, shift, 271},
    {"ctrl tab", 15, 9, ctrl, 404},
    {"alt tab", 15, 9, alt, 421},
    {"ctrl 2 is the NUL key", 3, 0, ctrl, 0},
    {"ctrl 2 with its digit delivered", 3, '2', ctrl, 0},
    {"ctrl a through the table", 30, 1, ctrl, 1},
    {"ctrl a ignores the character", 30, 'a', con_right_ctrl, 1},
    {"up", 72, 0, 0, 328},
    {"down", 80, 0, 0, 336},
    {"left", 75, 0, 0, 331},
    {"right", 77, 0, 0, 333},
    {"ctrl left", 75, 0, ctrl, 371},
    {"ctrl right", 77, 0, ctrl, 372},
    {"f1", 59, 0, 0, 315},
    {"shift f1", 59, 0, shift, 340},
    {"ctrl f10", 68, 0, ctrl, 359},
    {"alt f10", 68, 0, alt, 369},
    {"f11", 87, 0, 0, 389},
    {"alt f12", 88, 0, alt, 396},
    {"shift up keeps its code", 72, 0, shift, 328},
    {"ctrl alt up uses the alt column", 72, 0, ctrl | alt, 428},
    {"ctrl shift up uses the ctrl column", 72, 0, ctrl | shift, 397},
    {"keypad minus without character", 74, 0, 0, -1},
    {"keypad minus with its character", 74, '-', 0, '-'},
    {"keypad minus with shift", 74, 0, shift, '-'},
    {"keypad 5", 76, 0, 0, 332},
    {"alt delete", 83, 0, alt, 439},
    {"alt home", 71, 0, con_right_alt, 427},
    {"ctrl page up", 73, 0, ctrl, 388},
    {"alt x", 45, 'x', alt, 301},
    {"alt 1", 2, '1', alt, 376},
    {"alt 0", 11, '0', alt, 385},
    {"alt esc", 1, 0, alt, 283},
    {"esc", 1, 27, 0, 27},
    {"alt enter", 28, 0, alt, 284},
    {"alt backspace", 14, 0, alt, 270},
    {"ctrl slash", 53, 0, ctrl, 405},
    {"ctrl space", 57, ' ', ctrl, 32},
    {"ctrl key alone", 29, 0, ctrl, -1},
    {"shift key alone", 42, 0, shift, -1},
    {"scan beyond the table", 92, 0, 0, -1},
    {"character with a scan beyond the table", 200, 'x', 0, 'x'},
    {"latin-1 character without a key", 0, 0xE9, 0, 0xE9},
    {"unknown scan with alt", 0, 0xE9, alt, -1},
};

TEST(ConsoleKeyTable, EventsGiveTheirCodes) {
  for (const event_case& c : event_cases) {
    // Zero-initialised each round so no field carries over from the previous case. repeat 1 stands
    // for a single press.
    con_key_event ev{};
    ev.repeat = 1;
    ev.scan = c.scan;
    ev.ch = c.ch;
    ev.state = c.state;
    EXPECT_EQ(con_key_code(&ev), c.code) << c.name;
  }
}

// Every letter: plain, Shift, Ctrl and Alt columns on the US layout.
TEST(ConsoleKeyTable, LettersOnAllColumns) {
  // Letter rows and the scan of each row's first key. Scans rise by one along a row, so 'w' is 17
  // and 'm' is 50.
  const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  const int first[] = {16, 30, 44};
  for (int r = 0; r < 3; r++) {
    for (int i = 0; rows[r][i] != 0; i++) {
      const uint16_t scan = static_cast<uint16_t>(first[r] + i);
      const int letter = rows[r][i];
      // Aggregate order is repeat, scan, ch, state. ch is 0, so the code comes only from the table
      // column chosen by state.
      con_key_event ev{1, scan, 0, shift};
      // The Shift column is the upper-case letter: 'q' (113) gives 81, which is 'Q'.
      EXPECT_EQ(con_key_code(&ev), letter - 32) << "shift " << char(letter);
      ev.state = ctrl;
      // The Ctrl column runs 1..26, from 'a' at 1 to 'z' at 26.
      EXPECT_EQ(con_key_code(&ev), letter - 'a' + 1) << "ctrl " << char(letter);
      ev.state = alt;
      // The Alt column is 256 plus the scan, so alt x (scan 45) gives 301, as in the event table.
      EXPECT_EQ(con_key_code(&ev), 256 + scan) << "alt " << char(letter);
      ev.state = 0;
      // With no modifier and no character a letter key yields nothing, so a plain letter depends
      // on its delivered ch.
      EXPECT_EQ(con_key_code(&ev), -1) << "plain " << char(letter) << " without its character";
    }
  }
}

// ---------------------------------------------------------------------------
// Terminal byte decoder.

std::vector<int32_t> decode_codes(const std::string& bytes, bool at_end, int32_t* consumed = nullptr) {
  // 512 slots are more than any case needs. Only the first n events are read.
  con_key_event events[512];
  int32_t used = 0;
  // at_end true says no more bytes follow, so an unfinished sequence must be decided now. With
  // false the decoder may leave it undecoded and report fewer bytes consumed.
  const int32_t n = con_decode_bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<int32_t>(bytes.size()), at_end, events, 512, &used);
  // used may be less than bytes.size() when a possible sequence start is held back.
  if (consumed != nullptr) *consumed = used;
  std::vector<int32_t> codes;
  for (int32_t i = 0; i < n; i++) {
    const int32_t code = con_key_code(&events[i]);
    // Events whose code is -1 are dropped, so the expected lists hold only real keys.
    if (code >= 0) codes.push_back(code);
  }
  return codes;
}

// Raw terminal input and the key codes it must decode to, in order.
struct bytes_case {
  const char* name;
  std::string bytes;
  std::vector<int32_t> codes;
};

// A function-local static builds the cases once for both the whole-input and the split-input
// tests. std::string fields allow an embedded NUL, as in the ctrl 2 case.
const std::vector<bytes_case>& bytes_cases() {
  static const std::vector<bytes_case> cases = {
      {"up", "\x1b[A", {328}},
      {"down", "\x1b[B", {336}},
      {"right", "\x1b[C", {333}},
      {"left", "\x1b[D", {331}},
      {"up in application mode", "\x1bOA", {328}},
      {"ctrl left", "\x1b[1;5D", {371}},
      {"ctrl right", "\x1b[1;5C", {372}},
      {"shift up", "\x1b[1;2A", {328}},
      {"alt up", "\x1b[1;3A", {428}},
      {"ctrl up", "\x1b[1;5A", {397}},
      {"ctrl shift up", "\x1b[1;6A", {397}},
      {"ctrl alt up", "\x1b[1;7A", {428}},
      {"ctrl down", "\x1b[1;5B", {401}},
      {"old-style ctrl left", "\x1b[5D", {371}},
      {"f1", "\x1bOP", {315}},
      {"f1 vt220", "\x1b[11~", {315}},
      {"f1 linux console", "\x1b[[A", {315}},
      {"f5 linux console", "\x1b[[E", {319}},
      {"shift f1", "\x1b[1;2P", {340}},
      {"shift f1 old form", "\x1bO2P", {340}},
      {"f4", "\x1bOS", {318}},
      {"f5", "\x1b[15~", {319}},
      {"f6", "\x1b[17~", {320}},
      {"f10", "\x1b[21~", {324}},
      {"f11", "\x1b[23~", {389}},
      {"f12", "\x1b[24~", {390}},
      {"shift f12", "\x1b[24;2~", {392}},
      {"ctrl f12", "\x1b[24;5~", {394}},
      {"ctrl f5", "\x1b[15;5~", {354}},
      {"alt f10", "\x1b[21;3~", {369}},
      {"shift tab", "\x1b[Z", {271}},
      {"tab", "\t", {9}},
      {"ctrl a", "\x01", {1}},
      {"ctrl z", "\x1a", {26}},
      {"ctrl 2", std::string(1, '\0'), {0}},
      {"enter", "\r", {13}},
      {"ctrl j", "\n", {10}},
      {"backspace del", "\x7f", {8}},
      {"backspace bs", "\b", {8}},
      {"ctrl backslash", "\x1c", {92}},
      {"ctrl right bracket", "\x1d", {93}},
      {"ctrl 6", "\x1e", {'6'}},
      {"ctrl minus", "\x1f", {398}},
      {"esc alone", "\x1b", {27}},
      {"alt esc", "\x1b\x1b", {283}},
      {"alt x", "\x1bx", {301}},
      {"alt shift x", "\x1bX", {301}},
      {"alt 1", "\x1b" "1", {376}},
      {"alt tab", "\x1b\t", {421}},
      {"alt backspace", "\x1b\x7f", {270}},
      {"ctrl alt a", "\x1b\x01", {286}},
      {"alt up sent with two escapes", "\x1b\x1b[A", {428}},
      {"alt left bracket", "\x1b[", {282}},
      {"alt o", "\x1bO", {280}},
      {"home", "\x1b[H", {327}},
      {"end", "\x1b[F", {335}},
      {"home in application mode", "\x1bOH", {327}},
      {"home vt220", "\x1b[1~", {327}},
      {"end vt220", "\x1b[4~", {335}},
      {"home rxvt", "\x1b[7~", {327}},
      {"end rxvt", "\x1b[8~", {335}},
      {"insert", "\x1b[2~", {338}},
      {"delete", "\x1b[3~", {339}},
      {"page up", "\x1b[5~", {329}},
      {"page down", "\x1b[6~", {337}},
      {"ctrl delete", "\x1b[3;5~", {403}},
      {"ctrl page up", "\x1b[5;5~", {388}},
      {"ctrl home", "\x1b[1;5H", {375}},
      {"alt end", "\x1b[1;3F", {435}},
      {"keypad 5", "\x1b[E", {332}},
      {"keypad 5 other form", "\x1b[G", {332}},
      {"shift up rxvt", "\x1b[a", {328}},
      {"ctrl left rxvt", "\x1bOd", {371}},
      {"ctrl delete rxvt", "\x1b[3^", {403}},
      {"shift delete rxvt", "\x1b[3$", {339}},
      {"keypad enter", "\x1bOM", {13}},
      {"keypad plus", "\x1bOk", {'+'}},
      {"keypad minus", "\x1bOm", {'-'}},
      {"keypad star", "\x1bOj", {'*'}},
      {"keypad 0", "\x1bOp", {'0'}},
      {"printable", "aA1!~ ", {'a', 'A', '1', '!', '~', ' '}},
      {"latin-1 byte", "\xe9", {0xE9}},
      {"utf-8 bytes pass one by one", "\xc3\xa9", {0xC3, 0xA9}},
      {"esc before a high byte", "\x1b\xe9", {27, 0xE9}},
      {"sequences in a row", "\x1b[Aq\x1b[B", {328, 'q', 336}},
      {"introducer broken by a control byte", "\x1b[\x01", {282, 1}},
      {"focus report ignored", "\x1b[Ix", {'x'}},
      {"mouse report ignored", "\x1b[<0;10;20Mx", {'x'}},
      {"device report ignored", "\x1b[?1;2cx", {'x'}},
      {"unknown key number ignored", "\x1b[99~x", {'x'}},
      {"paste marker ignored", "\x1b[200~x", {'x'}},
  };
  return cases;
}

TEST(ConsoleDecoder, SequencesGiveTheirCodes) {
  for (const bytes_case& c : bytes_cases()) {
    int32_t consumed = -1;
    // Decoded as complete input, every case must give exactly its codes.
    EXPECT_EQ(decode_codes(c.bytes, true, &consumed), c.codes) << c.name;
    // At end of input nothing may be left over, even a trailing bare escape as in "esc alone".
    EXPECT_EQ(consumed, static_cast<int32_t>(c.bytes.size())) << c.name;
  }
}

// A read may end anywhere inside a sequence: what the first part leaves
// undecoded plus the rest must give the same keys as the whole.
TEST(ConsoleDecoder, SequencesSplitAnywhereGiveTheSameCodes) {
  for (const bytes_case& c : bytes_cases()) {
    // k runs from 0 to size-1, so each case is also fed once with an empty first part.
    for (size_t k = 0; k < c.bytes.size(); k++) {
      int32_t consumed = 0;
      std::vector<int32_t> codes = decode_codes(c.bytes.substr(0, k), false, &consumed);
      // The decoder may hold back a possible sequence start, but it never takes more bytes than it
      // was given.
      ASSERT_LE(consumed, static_cast<int32_t>(k));
      // The second call starts at the first undecoded byte, not at k, and marks end of input.
      // Example: "\x1b[A" split after 2 bytes consumes 0, so the rest is the whole sequence and
      // gives 328.
      const std::vector<int32_t> rest = decode_codes(c.bytes.substr(static_cast<size_t>(consumed)), true);
      codes.insert(codes.end(), rest.begin(), rest.end());
      EXPECT_EQ(codes, c.codes) << c.name << " split after " << k << " bytes";
    }
  }
}

TEST(ConsoleDecoder, PossibleSequenceStartsWaitForMoreBytes) {
  const struct {
    const char* name;
    std::string bytes;
    // Bytes the decoder must take. 0 means the whole input is held back for the next read.
    int32_t consumed;
    std::vector<int32_t> codes;
  } cases[] = {
      {"esc", "\x1b", 0, {}},
      {"csi", "\x1b[", 0, {}},
      {"csi with parameters", "\x1b[1;5", 0, {}},
      {"ss3", "\x1bO", 0, {}},
      {"two escapes", "\x1b\x1b", 0, {}},
      {"two escapes and csi", "\x1b\x1b[", 0, {}},
      {"linux console function key", "\x1b[[", 0, {}},
      {"keys before an unfinished sequence", "ab\x1b[1", 2, {'a', 'b'}},
  };
  // With at_end false, a lone escape, an introducer or an open parameter list is neither decoded
  // nor consumed. Keys in front of it are still taken, so "ab\x1b[1" gives consumed 2.
  for (const auto& c : cases) {
    int32_t consumed = -1;
    EXPECT_EQ(decode_codes(c.bytes, false, &consumed), c.codes) << c.name;
    EXPECT_EQ(consumed, c.consumed) << c.name;
  }
}

TEST(ConsoleDecoder, StopsAtTheEventLimit) {
  // Room for two events only.
  con_key_event events[2];
  int32_t consumed = 0;
  const uint8_t bytes[] = {'a', 27, '[', 'A', 'b'};
  // 'a' and the up sequence fill both slots, and decoding stops before 'b'. The count is 2 and
  // consumed is 4 (1 + 3 bytes).
  EXPECT_EQ(con_decode_bytes(bytes, 5, true, events, 2, &consumed), 2);
  EXPECT_EQ(consumed, 4);
  // The second event is the complete up sequence, code 328.
  EXPECT_EQ(con_key_code(&events[1]), 328);
}

TEST(ConsoleDecoder, OverlongSequenceIsDroppedAndDecodingGoesOn) {
  // A CSI with 100 parameter digits before its final 'A', followed by a plain 'x'.
  std::string bytes = "\x1b[" + std::string(100, '1') + "Ax";
  int32_t consumed = 0;
  const std::vector<int32_t> codes = decode_codes(bytes, true, &consumed);
  // Every byte is taken even though the sequence is too long to decode.
  EXPECT_EQ(consumed, static_cast<int32_t>(bytes.size()));
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 'x');
  // Whatever the dropped bytes become, 'x' comes last and no up key (328) appears.
  for (int32_t code : codes) EXPECT_NE(code, 328) << "an overlong sequence must not count as a key";
}

// Arbitrary bytes never stall the decoder at the end of input and never
// produce more events than bytes.
TEST(ConsoleDecoder, ArbitraryBytesAreAlwaysConsumed) {
  // A fixed seed makes every round repeat identically from run to run.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; round++) {
    uint8_t bytes[24];
    // Lengths cycle through 1..24, the size of the byte and event arrays.
    const int32_t n = 1 + round % 24;
    for (int32_t i = 0; i < n; i++) {
      // Linear congruential step. Unsigned arithmetic wraps modulo 2^32 by definition.
      seed = seed * 1103515245u + 12345u;
      const uint8_t pick = static_cast<uint8_t>(seed >> 24);
      // Mostly the bytes escape sequences are made of.
      const uint8_t alphabet[] = {27, '[', 'O', ';', '1', '5', '~', 'A', 'P', '<', 'M', 0, 0x7f, 0xe9};
      // Picks below 200 take an alphabet byte. The rest (200..255) are used as the byte itself.
      bytes[i] = pick < 200 ? alphabet[pick % sizeof alphabet] : pick;
    }
    con_key_event events[24];
    int32_t consumed = -1;
    // The events array is as large as the longest input, so the event limit cannot end decoding
    // early here.
    const int32_t count = con_decode_bytes(bytes, n, true, events, 24, &consumed);
    ASSERT_EQ(consumed, n) << "round " << round;
    ASSERT_LE(count, n);
  }
}

// ---------------------------------------------------------------------------
// Pending-key queue and the read path.

void drain() {
  // -1 means the queue is empty. Each queue test drains first because keys left by earlier tests
  // stay queued.
  while (con_poll_key() != -1) {
  }
}

TEST(ConsoleQueue, EmptyGivesMinusOneAndNoScan) {
  drain();
  // Seeded with 77 to show that a read from an empty queue writes 0 to scan.
  int32_t scan = 77;
  EXPECT_EQ(con_read_key(&scan), -1);
  EXPECT_EQ(scan, 0);
  EXPECT_EQ(con_poll_key(), -1);
  EXPECT_EQ(con_poll_key_idle(), -1);
}

TEST(ConsoleQueue, KeysComeOutInOrderWithTheirScanCodes) {
  drain();
  // Pairs of key code and scan. Code 0 (ctrl 2) must come out as a key and not be taken for an
  // empty queue.
  const int32_t keys[][2] = {{'a', 30}, {328, 72}, {0, 3}, {271, 15}};
  // con_push_key returns 0 when the key was stored.
  for (const auto& k : keys) EXPECT_EQ(con_push_key(k[0], k[1]), 0);
  for (const auto& k : keys) {
    int32_t scan = -1;
    EXPECT_EQ(con_read_key(&scan), k[0]);
    EXPECT_EQ(scan, k[1]);
  }
  EXPECT_EQ(con_poll_key(), -1);
}

TEST(ConsoleQueue, HoldsExactly256Keys) {
  drain();
  for (int32_t i = 0; i < con_queue_slots; i++) ASSERT_EQ(con_push_key(256 + i, 1), 0) << i;
  // The push past con_queue_slots is refused with 1, and the keys already queued stay as they
  // were.
  EXPECT_EQ(con_push_key(999, 1), 1);
  // Keys leave in push order, 256 first.
  for (int32_t i = 0; i < con_queue_slots; i++) ASSERT_EQ(con_poll_key(), 256 + i) << i;
  EXPECT_EQ(con_poll_key(), -1);
}

TEST(ConsoleQueue, RepeatCopiesComeBeforeNewerKeys) {
  drain();
  // Aggregate order repeat 4, scan 45, ch 'x', state 0.
  const con_key_event held{4, 45, 'x', 0};
  // With repeat 4, three copies of 'x' come out here (two polls and a read), all ahead of the 'y'
  // fed afterwards.
  con_push_key_repeat(&held, 'x');
  const uint8_t newer[] = {'y'};
  // con_feed_bytes returns the number of bytes it took, 1 here.
  ASSERT_EQ(con_feed_bytes(newer, 1), 1);
  EXPECT_EQ(con_poll_key(), 'x');
  EXPECT_EQ(con_poll_key(), 'x');
  int32_t scan = 0;
  EXPECT_EQ(con_read_key(&scan), 'x');
  // A copy keeps the held event's scan, 45.
  EXPECT_EQ(scan, 45);
  EXPECT_EQ(con_poll_key(), 'y');
  EXPECT_EQ(con_poll_key(), -1);
}

TEST(ConsoleQueue, RepeatCopiesBeyondAFullQueueAreDropped) {
  drain();
  // Leaves exactly two free slots.
  for (int32_t i = 0; i < con_queue_slots - 2; i++) ASSERT_EQ(con_push_key('a', 30), 0);
  const con_key_event held{10, 48, 'b', 0};
  // repeat 10 asks for more copies than fit. Only two 'b' are stored and the rest are dropped
  // without error.
  con_push_key_repeat(&held, 'b');
  int32_t count_b = 0;
  int32_t total = 0;
  for (int32_t key = con_poll_key(); key != -1; key = con_poll_key()) {
    total++;
    if (key == 'b') count_b++;
  }
  EXPECT_EQ(total, con_queue_slots);
  EXPECT_EQ(count_b, 2);
}

TEST(ConsoleQueue, FedBytesRunThroughDecoderAndTable) {
  drain();
  // Up, ctrl left, alt x, tab, shift tab, ctrl a, NUL and a final lone escape. The NUL is appended
  // as a std::string because a string literal would end at it.
  const std::string bytes = "\x1b[A\x1b[1;5D\x1b" "x\t\x1b[Z\x01" + std::string(1, '\0') + "\x1b";
  // All bytes are taken. Feeding decodes as complete input, so the trailing escape becomes a key
  // as well.
  ASSERT_EQ(con_feed_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  // Each key carries a table scan: alt x gives 301 with scan 45, and the lone escape gives 27 with
  // scan 1.
  const int32_t expected[][2] = {{328, 72}, {371, 75}, {301, 45}, {9, 15}, {271, 15}, {1, 30}, {0, 3}, {27, 1}};
  for (const auto& e : expected) {
    int32_t scan = -1;
    EXPECT_EQ(con_read_key(&scan), e[0]);
    EXPECT_EQ(scan, e[1]) << "key " << e[0];
  }
  EXPECT_EQ(con_poll_key(), -1);
}

TEST(ConsoleQueue, IgnoredInputIsPassedOverToTheNextKey) {
  drain();
  // A focus report, a mouse report and an unknown key number queue nothing, so the first key out
  // is 'z'.
  const std::string bytes = "\x1b[I\x1b[<0;1;1M\x1b[99~z";
  con_feed_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(con_poll_key(), 'z');
  EXPECT_EQ(con_poll_key(), -1);
}

// The window thread pushes while the keyboard loop takes keys.
TEST(ConsoleQueue, PushFromAnotherThreadKeepsOrder) {
  drain();
  // Far more keys than the queue holds (256), so the pusher keeps meeting a full queue.
  constexpr int32_t n = 3000;
  // Pushes 1..n and retries a refused push after yielding, so no key is skipped.
  std::thread pusher([] {
    for (int32_t i = 1; i <= n; i++) {
      while (con_push_key(i, i & 0xFF) != 0) std::this_thread::yield();
    }
  });
  int32_t next = 1;
  while (next <= n) {
    int32_t scan = 0;
    const int32_t key = con_read_key(&scan);
    // -1 only means the queue is empty for the moment. The loop spins until all n keys have
    // arrived.
    if (key == -1) continue;
    ASSERT_EQ(key, next);
    // The scan travels with its key as i & 0xFF, so key 300 comes with scan 44.
    ASSERT_EQ(scan, next & 0xFF);
    next++;
  }
  pusher.join();
  EXPECT_EQ(con_poll_key(), -1);
}

// ---------------------------------------------------------------------------
// Control events.

std::atomic<int32_t> seen_events[8];

// Counts each event number below 8 and returns 1 to mark the event handled, so the process goes
// on.
int32_t record_and_handle(uint32_t event) {
  if (event < 8) seen_events[event].fetch_add(1);
  return 1;
}

// Polls for about ten seconds in 1 ms steps, since the handler runs on another thread some time
// after the signal.
bool wait_until(const std::atomic<int32_t>& counter, int32_t value) {
  for (int i = 0; i < 10000; i++) {
    if (counter.load() >= value) return true;
    usleep(1000);
  }
  return false;
}

TEST(ConsoleControl, HandledCtrlCAndCtrlBreakReachTheHandlerAndTheProgramGoesOn) {
  con_init();
  // con_set_ctrl_handler returns 1 when the handler was installed.
  ASSERT_EQ(con_set_ctrl_handler(record_and_handle), 1);
  // The counters are global, so the test compares against values read before each signal.
  const int32_t before_c = seen_events[0].load();
  const int32_t before_break = seen_events[1].load();
  // SIGINT arrives as event 0 and SIGQUIT as event 1, as the counters checked show.
  kill(getpid(), SIGINT);
  EXPECT_TRUE(wait_until(seen_events[0], before_c + 1));
  kill(getpid(), SIGQUIT);
  EXPECT_TRUE(wait_until(seen_events[1], before_break + 1));
}

// Uses snprintf into a stack buffer and write() to fd 2, so the death test can match the text on
// standard error. Returns 1 for handled.
int32_t print_and_handle(uint32_t event) {
  char line[32];
  const int n = snprintf(line, sizeof line, "event %u\n", event);
  // _exit(99) marks a failed write, an exit no expectation here accepts.
  if (write(2, line, static_cast<size_t>(n)) < 0) _exit(99);
  return 1;
}

// Returns 0 for not handled, so an earlier handler or the default action follows.
int32_t print_and_refuse(uint32_t event) {
  char line[32];
  const int n = snprintf(line, sizeof line, "refused %u\n", event);
  if (write(2, line, static_cast<size_t>(n)) < 0) _exit(99);
  return 0;
}

// Never returns. Exit code 3 shows that this handler ran.
int32_t first_installed(uint32_t) {
  if (write(2, "first\n", 6) < 0) _exit(99);
  _exit(3);
}

// Ends the child with 5 only for event 1 and returns 0 for every other event.
int32_t quit_on_break(uint32_t event) {
  if (event == 1) _exit(5);
  return 0;
}

// pause() waits for a signal. The loop keeps the child alive until a signal's action or a handler
// ends it.
void wait_forever() {
  for (;;) pause();
}

class ConsoleControlDeath : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test instead of forking the
  // running process, which has threads started by earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConsoleControlDeath, WithoutHandlerTheSignalEndsTheProcess) {
  // With no handler installed, each of these signals kills the child with that same signal.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          con_init();
          kill(getpid(), sig);
          wait_forever();
        },
        ::testing::KilledBySignal(sig), "")
        << "signal " << sig;
  }
}

// print_and_refuse prints "refused 0" and returns 0, so SIGINT still kills the child.
TEST_F(ConsoleControlDeath, UnhandledEventTakesTheDefaultAction) {
  EXPECT_EXIT(
      {
        con_init();
        con_set_ctrl_handler(print_and_refuse);
        kill(getpid(), SIGINT);
        wait_forever();
      },
      ::testing::KilledBySignal(SIGINT), "refused 0");
}

// SIGHUP arrives as event 2 and SIGTERM as event 6. Even though print_and_handle returns 1, the
// child is killed by the same signal.
TEST_F(ConsoleControlDeath, CloseAndShutdownEndTheProcessAfterTheHandler) {
  const struct {
    int sig;
    const char* output;
  } cases[] = {{SIGHUP, "event 2"}, {SIGTERM, "event 6"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          con_init();
          con_set_ctrl_handler(print_and_handle);
          kill(getpid(), c.sig);
          wait_forever();
        },
        ::testing::KilledBySignal(c.sig), c.output);
  }
}

// Handlers are tried newest first. print_and_refuse prints and declines, then first_installed
// prints and exits with 3, so the output holds both lines in that order.
TEST_F(ConsoleControlDeath, LatestHandlerFirstThenEarlierOnes) {
  EXPECT_EXIT(
      {
        con_init();
        con_set_ctrl_handler(first_installed);
        con_set_ctrl_handler(print_and_refuse);
        kill(getpid(), SIGINT);
        wait_forever();
      },
      ::testing::ExitedWithCode(3), "refused 0\nfirst");
}

// Installing nullptr makes Ctrl+C ignored, while quit_on_break stays in place and ends the child
// with 5 on Ctrl+Break.
TEST_F(ConsoleControlDeath, NullHandlerIgnoresCtrlC) {
  EXPECT_EXIT(
      {
        con_init();
        con_set_ctrl_handler(quit_on_break);
        con_set_ctrl_handler(nullptr);
        kill(getpid(), SIGINT);
        // Once the control thread has taken Ctrl+C, ask for Ctrl+Break, which quits.
        for (;;) {
          sigset_t pending;
          sigpending(&pending);
          // SIGINT leaving the pending set means it has been taken. The child still running at
          // that point shows Ctrl+C was ignored.
          if (!sigismember(&pending, SIGINT)) break;
          usleep(1000);
        }
        kill(getpid(), SIGQUIT);
        wait_forever();
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace
