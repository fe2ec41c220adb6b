#include "lib/log.hpp"

#include <unistd.h>

#include <string>

namespace sk {

void log_notice(std::string_view text) {
  std::string line = "skarvel: ";
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

}  // namespace sk
