// The devhost's door below libsoup: its own listening socket on 127.0.0.1 and accept loop, which
// backs off and goes on when descriptors run out (it never stops accepting), and a time limit for
// every request of a connection to arrive whole. Connections are handed to libsoup once accepted;
// one that is still sending its request when its time is over, or the oldest waiting one when
// limits::kDevhostHttpConnections wait already, is shut down. Interface thread only.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lib/error.hpp"

namespace sk {

class HttpGate {
 public:
  explicit HttpGate(SoupServer* server);
  ~HttpGate();
  HttpGate(const HttpGate&) = delete;
  HttpGate& operator=(const HttpGate&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and starts accepting; the port bound, or the
  // system's text.
  tl::expected<uint16_t, std::string> listen(uint16_t port);

  // The connection of `msg` became the page's (its WebSocket): the gate lets go of it. Its socket,
  // with a reference for the caller, or null when the gate did not know it.
  GSocket* release(SoupServerMessage* msg);

 private:
  struct Waiting {
    HttpGate* gate = nullptr;
    uint16_t key = 0;
    GSocketConnection* connection = nullptr;  // not owned: libsoup's, watched until it goes
    int64_t deadline = 0;  // monotonic microseconds; 0 while an answer is being made and written
    uint64_t order = 0;    // when it was accepted
  };
  static gboolean readable(GSocket*, GIOCondition, gpointer self);
  static gboolean retry(gpointer self);
  static gboolean sweep(gpointer self);
  static void gone(gpointer waiting, GObject* where_it_was);
  static void request_read(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void request_done(SoupServer*, SoupServerMessage* msg, gpointer self);

  void accept_some();
  void back_off(const std::string& why);
  void admit(GSocket* client);
  void shut(Waiting& w, const char* why);
  Waiting* find(SoupServerMessage* msg);

  SoupServer* server_;
  GSocket* listener_ = nullptr;
  GSource* accept_source_ = nullptr;
  GSource* retry_source_ = nullptr;
  GSource* sweep_source_ = nullptr;
  unsigned backoff_ms_ = 0;
  uint64_t accepted_ = 0;
  // The connections libsoup serves, by their peer's port (every peer is on 127.0.0.1).
  std::map<uint16_t, std::unique_ptr<Waiting>> connections_;
  gulong signals_[3] = {};
};

}  // namespace sk
