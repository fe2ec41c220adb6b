#include "lib/log.hpp"

#include <unistd.h>

#include <string>

#include "lib/guarded.hpp"
#include "lib/limits.hpp"

namespace sk {

namespace {

struct Repeats {
  std::string last;  // the line last written
  std::chrono::steady_clock::time_point shown{};
  uint64_t counted = 0;  // times it came again since it was last shown
};

Guarded<Repeats>& repeats() {
  static Guarded<Repeats> r;
  return r;
}

void write_line(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

std::string repeated_line(uint64_t n) {
  return "skarvel: ... a mesma mensagem, repetida " + std::to_string(n) + (n == 1 ? " vez\n" : " vezes\n");
}

}  // namespace

void log_notice(std::string_view text) { log_notice_at(text, std::chrono::steady_clock::now()); }

void log_notice_at(std::string_view text, std::chrono::steady_clock::time_point now) {
  std::string line = "skarvel: ";
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  line.push_back('\n');
  // One write per line, under the lock: the lines of two threads never mix, and the count's line
  // comes before the next text.
  repeats().with([&](Repeats& r) {
    if (line == r.last) {
      ++r.counted;
      if (now - r.shown < limits::kNoticeRepeatWindow) return;
      write_line(repeated_line(r.counted));
      r.counted = 0;
      r.shown = now;
      return;
    }
    if (r.counted > 0) write_line(repeated_line(r.counted));
    write_line(line);
    r.last = std::move(line);
    r.shown = now;
    r.counted = 0;
  });
}

}  // namespace sk
