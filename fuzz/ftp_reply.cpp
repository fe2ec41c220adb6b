// FTP control replies and listings on any bytes: replies are cut off the front of a buffer fed in
// pieces (the first byte sets their size), the same bytes are read as a LIST and as an MLSD listing.
// Never a crash, an exception, a leak or undefined behaviour; a reply never grows past the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/ftp/listing.hpp"
#include "files/ftp/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view all = rest;

  std::string buffer;
  while (!rest.empty()) {
    size_t n = std::min(piece, rest.size());
    buffer.append(rest.substr(0, n));
    rest.remove_prefix(n);
    bool failed = false;
    for (;;) {
      auto r = sk::take_reply(buffer);
      if (!r) {
        failed = true;
        break;
      }
      if (!*r) break;
      if ((*r)->code < 100 || (*r)->code > 999) std::abort();
      (void)sk::reply_code_name((*r)->code);
      (void)sk::ftp_unexpected(**r).display();
    }
    if (failed) break;
  }

  auto lines = sk::split_listing_lines(all);
  for (const auto& line : lines) {
    (void)sk::parse_list_line(line, 1700000000);
    (void)sk::parse_mlsx_line(line);
    (void)sk::unix_permissions(line);
  }
  (void)sk::ftp_entries_from_lines(lines, false, "/pasta");
  (void)sk::ftp_entries_from_lines(lines, true, "/");
  return 0;
}
