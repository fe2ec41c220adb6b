#include "files/progress.hpp"

namespace sk {

void send_progress(PageChannel& channel, uint64_t done, uint64_t total) {
  Json m = Json::object();
  m["done"] = done;
  m["total"] = total;
  channel.send(m);
}

}  // namespace sk
