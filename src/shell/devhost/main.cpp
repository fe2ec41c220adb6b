// skarvel-devhost [--port N]: the interface and the bridge over HTTP + WebSocket on 127.0.0.1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "lib/json.hpp"
#include "lib/memory.hpp"
#include "shell/devhost/devhost.hpp"
#include "shell/program_end.hpp"

namespace {

// Ends the process with status 2, so callers need no return after it; --help comes through here
// too.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "skarvel-devhost: %s\nusage: skarvel-devhost [--port N]   (N from 0 to 65535; 0: a free port)\n",
               why);
  std::exit(2);
}

uint16_t parse_port(const std::string& text) {
  // At most five digits reach std::stoul, so it can neither throw nor overflow; signs and spaces
  // are refused here. "70000" passes this test and fails the range check below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    usage("invalid port");
  unsigned long v = std::stoul(text);
  if (v > 65535) usage("invalid port");
  return uint16_t(v);
}

}  // namespace

int main(int argc, char** argv) {
  sk::tune_allocator();
  std::vector<std::string> args(argv, argv + argc);
  uint16_t port = 0;
  // Starts past the program name. A repeated --port replaces the earlier value.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port") {
      if (i + 1 >= args.size()) usage("--port needs a number");
      port = parse_port(args[++i]);
    } else if (args[i].rfind("--port=", 0) == 0) {
      // 7 is the length of "--port="; with nothing after it, parse_port gets an empty text and
      // refuses it.
      port = parse_port(args[i].substr(7));
    } else if (args[i] == "--help" || args[i] == "-h") {
      usage("help");
    } else if (args[i] == "--open" || args[i].rfind("--open=", 0) == 0) {
      // The separate form skips its value too, or the next round would refuse it as an unknown
      // argument.
      if (args[i] == "--open") ++i;  // read by startup_open_connection
    } else {
      usage(("unknown argument " + args[i]).c_str());
    }
  }
  sk::Dispatcher& dispatcher = sk::program_dispatcher();
  sk::AppConfig config = sk::build_config_on_thread();
  auto* host = new sk::DevHost(std::move(config), std::move(args), dispatcher);
  sk::exit_program(host->run(port));
}
