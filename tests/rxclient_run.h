// rxclient as the tests run it: in a directory of its own, its JSON lines
// (--json) read back as maps of their fields.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_run.h"

// JSON lines printed by rxclient --json, as maps of their number fields
// (texts kept as they are printed, quotes included).
using json_line = std::map<std::string, std::string>;
inline std::vector<json_line> json_lines(const std::string& text) {
  std::vector<json_line> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) {
    if (l.size() < 2 || l.front() != '{') continue;
    json_line m;
    size_t p = 1;
    while (p < l.size()) {
      const size_t k0 = l.find('"', p);
      if (k0 == std::string::npos) break;
      const size_t k1 = l.find('"', k0 + 1);
      const size_t colon = l.find(':', k1);
      size_t v1 = colon + 1;
      if (l[v1] == '"') {
        v1 = l.find('"', v1 + 1) + 1;
      } else if (l[v1] == '[') {
        v1 = l.find(']', v1) + 1;
      } else {
        while (v1 < l.size() && l[v1] != ',' && l[v1] != '}') v1++;
      }
      m[l.substr(k0 + 1, k1 - k0 - 1)] = l.substr(colon + 1, v1 - colon - 1);
      p = v1 + 1;
    }
    out.push_back(m);
  }
  return out;
}
inline std::vector<json_line> of_type(const std::vector<json_line>& lines, const std::string& type) {
  std::vector<json_line> out;
  for (const json_line& l : lines)
    if (l.count("type") && l.at("type") == "\"" + type + "\"") out.push_back(l);
  return out;
}
inline long long num(const json_line& l, const std::string& key) { return l.count(key) ? std::stoll(l.at(key)) : -999999; }

// Waits until one of a client's status lines satisfies a condition, looking
// every 20 ms; the bound only keeps a broken build from hanging.
inline bool wait_status(const program_run& c, const std::function<bool(const json_line&)>& wanted, int ms = 10000) {
  for (int waited = 0;; waited += 20) {
    for (const json_line& s : of_type(json_lines(c.output()), "status"))
      if (wanted(s)) return true;
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// rxclient in a directory of its own; its standard output and error are
// captured in out.txt.
struct client_run : program_run {
  client_run() : program_run("rxclient_") { program = std::string(RX_TEST_BIN_DIR) + "/bin/rxclient"; }
  std::vector<json_line> json() const { return json_lines(output()); }
};

inline std::string tcp_target(int32_t port) { return "127.0.0.1:" + std::to_string(port); }
