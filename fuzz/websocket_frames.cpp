// The devhost's reader of the page's WebSocket frames on any bytes: never a crash or undefined
// behaviour; the same events whether the bytes come whole or in pieces of any size; every text
// message valid UTF-8 and no message past the limit; nothing after a close or a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/text.hpp"
#include "shell/devhost/websocket_frames.hpp"

namespace {

constexpr size_t kLimit = 4096;

using sk::websocket::Event;

std::vector<Event> read_in_pieces(std::string_view input, size_t piece) {
  sk::websocket::FrameReader reader(kLimit);
  std::vector<Event> out;
  for (size_t at = 0; at < input.size(); at += piece) reader.feed(input.substr(at, piece), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces; the rest is the stream.
  size_t piece = size_t(data[0] % 17) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = read_in_pieces(input, input.size() + 1);
  auto pieces = read_in_pieces(input, piece);
  if (whole.size() != pieces.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    const Event& a = whole[i];
    if (a.kind != pieces[i].kind || a.code != pieces[i].code || a.data != pieces[i].data) std::abort();
    bool last = i + 1 == whole.size();
    if ((a.kind == Event::Kind::close || a.kind == Event::Kind::fail) && !last) std::abort();
    if (a.kind == Event::Kind::text && !sk::is_valid_utf8(a.data)) std::abort();
    if ((a.kind == Event::Kind::text || a.kind == Event::Kind::binary) && a.data.size() > kLimit) std::abort();
    if ((a.kind == Event::Kind::ping || a.kind == Event::Kind::pong) && a.data.size() > 125) std::abort();
  }
  return 0;
}
