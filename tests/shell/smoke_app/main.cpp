// velmora-smoke: the desktop program over a small test page (tests/shell/smoke_page, which loads the
// interface's built bridge, ui/dist/assets/bridge.js), with two test commands the page uses to
// report what it saw.
//   smoke_report {line}: appends the line to the file named by $SKARVEL_SMOKE_OUT.
//   smoke_stream {onEvent, count}: sends `count` messages on the channel from the runtime,
//     alternating JSON {"n": i} and the bytes [i & 0xFF, 1, 2]; answers null after the last one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "dispatch/dispatcher.hpp"
#include "lib/json.hpp"
#include "shell/gtk/run_app.hpp"

namespace {

sk::Task<sk::CmdResult> smoke_stream(std::shared_ptr<sk::Invocation> inv) {
  SK_CO_ARG(channel, inv->channel_arg("onEvent"));
  SK_CO_ARG(count, inv->arg("count", sk::json::read_u32));
  for (uint32_t i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      sk::Json m = sk::Json::object();
      m["n"] = i;
      channel->send(m);
    } else {
      channel->send_bytes({uint8_t(i & 0xFF), 1, 2});
    }
  }
  co_return sk::Json(nullptr);
}

void register_smoke_commands(sk::Dispatcher& d) {
  d.add_now("smoke_report", [](sk::Invocation& inv) -> sk::CmdResult {
    SK_ARG(line, inv.arg("line", sk::json::read_string));
    const char* out = std::getenv("SKARVEL_SMOKE_OUT");
    if (!out) return tl::unexpected(std::string("SKARVEL_SMOKE_OUT is not set"));
    int fd = ::open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(std::string("cannot open the report file"));
    line += "\n";
    bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    if (!ok) return tl::unexpected(std::string("cannot write the report file"));
    return sk::Json(nullptr);
  });
  d.add_task("smoke_stream", smoke_stream);
}

}  // namespace

int main(int argc, char** argv) { sk::run_app_with(argc, argv, register_smoke_commands); }
