/*
 * Accepts TCP connections on the loopback address and hands them to libsoup, keeping an entry for
 * each so that a slow request is cut off and the number open is held down. listen() attaches two
 * sources to the default main context: one accepts when the listener is readable, the other checks
 * deadlines every second. Entries are keyed by the client's port, which is how libsoup's request
 * signals find theirs and stop or restart its clock. An entry leaves through gone(), when the
 * connection object dies, or through release(), when the host takes the connection over.
 */
#include "shell/devhost/http_gate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/limits.hpp"
#include "lib/log.hpp"
#include "lib/net.hpp"
#include "shell/devhost/glib_source.hpp"
#include "shell/glib_error.hpp"

namespace sk {

namespace {

// Connections taken from the kernel's queue per turn of the loop before others get theirs.
constexpr int kAcceptsPerTurn = 64;
// After a failed accept (descriptors ran out), the first wait before the next try and the longest.
constexpr unsigned kFirstBackoffMs = 20;
constexpr unsigned kLongestBackoffMs = 1000;

// Gives 0 for a null or non-IP address. admit() stores no entry under 0, so a lookup with such an
// address finds nothing.
uint16_t port_of(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return 0;
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
}

// Monotonic microseconds, so setting the system clock neither shortens nor extends a request's
// time.
int64_t request_deadline() {
  return g_get_monotonic_time() + int64_t(limits::kDevhostRequestSeconds) * G_USEC_PER_SEC;
}

}  // namespace

HttpGate::HttpGate(SoupServer* server) : server_(server) {
  signals_[0] = g_signal_connect(server_, "request-read", G_CALLBACK(&HttpGate::request_read), this);
  signals_[1] = g_signal_connect(server_, "request-finished", G_CALLBACK(&HttpGate::request_done), this);
  signals_[2] = g_signal_connect(server_, "request-aborted", G_CALLBACK(&HttpGate::request_done), this);
}

// libsoup may still hold connections when the gate goes, so their weak references are removed
// before the entries are freed; otherwise gone() would later run on freed memory.
HttpGate::~HttpGate() {
  for (gulong id : signals_)
    if (id) g_signal_handler_disconnect(server_, id);
  drop_source(accept_source_);
  drop_source(retry_source_);
  drop_source(sweep_source_);
  for (auto& [key, w] : connections_) g_object_weak_unref(G_OBJECT(w->connection), &HttpGate::gone, w.get());
  connections_.clear();
  if (listener_) {
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
  }
}

// With port 0 the kernel picks a free port, so the result is read back from the bound socket
// rather than copied from the argument. The backlog has to be set before g_socket_listen, which is
// what applies it.
tl::expected<uint16_t, std::string> HttpGate::listen(uint16_t port) {
  GError* error = nullptr;
  listener_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (!listener_) return tl::unexpected(take_error_text(error, "socket failed"));
  g_socket_set_blocking(listener_, FALSE);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, port);
  g_object_unref(loopback);
  g_socket_set_listen_backlog(listener_, 128);
  bool bound = g_socket_bind(listener_, address, TRUE, &error) && g_socket_listen(listener_, &error);
  g_object_unref(address);
  if (!bound) return tl::unexpected(take_error_text(error, "listen failed"));
  GSocketAddress* local = g_socket_get_local_address(listener_, &error);
  if (!local) return tl::unexpected(take_error_text(error, "listen failed"));
  uint16_t bound_port = port_of(local);
  g_object_unref(local);

  accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(accept_source_, G_SOURCE_FUNC(&HttpGate::readable), this, nullptr);
  g_source_attach(accept_source_, nullptr);
  sweep_source_ = g_timeout_source_new_seconds(1);
  g_source_set_callback(sweep_source_, &HttpGate::sweep, this, nullptr);
  g_source_attach(sweep_source_, nullptr);
  return bound_port;
}

gboolean HttpGate::readable(GSocket*, GIOCondition, gpointer self) {
  static_cast<HttpGate*>(self)->accept_some();
  // back_off() may have destroyed this very source during the call; a destroyed source does not
  // fire again, whatever is returned here.
  return G_SOURCE_CONTINUE;
}

void HttpGate::accept_some() {
  // Connections left after a full turn keep the listener readable, so the loop comes back for
  // them.
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    // GLib's own accept marks the descriptor close-on-exec only after it exists.
    int fd = accept_descriptor(g_socket_get_fd(listener_));
    if (fd < 0) {
      // The client gave up while still queued; the next one is tried, and the failure counts as
      // one of this turn's accepts.
      if (errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors (or another fault of the moment): the connection waits in the kernel's
      // queue; the loop tries again later instead of spinning on it, and never stops.
      back_off(std::strerror(errno));
      return;
    }
    GError* error = nullptr;
    // The new GSocket owns the descriptor only on success, so the failure path closes it by hand.
    GSocket* client = g_socket_new_from_fd(fd, &error);
    if (!client) {
      ::close(fd);
      back_off(take_error_text(error, "accept failed"));
      return;
    }
    backoff_ms_ = 0;
    admit(client);
    g_object_unref(client);
  }
}

void HttpGate::back_off(const std::string& why) {
  // The wait returns to 0 only after a successful accept, so a run of failures writes one notice.
  if (backoff_ms_ == 0)
    log_notice(fmt::format("devhost: não foi possível aceitar uma conexão ({}); nova tentativa em instantes", why));
  // Successive failures wait 20, 40, 80, 160, 320, 640 and then 1000 ms: the first doubles 0 and
  // is raised to 20, and 1280 is cut to 1000.
  backoff_ms_ = std::clamp(backoff_ms_ * 2, kFirstBackoffMs, kLongestBackoffMs);
  drop_source(accept_source_);
  drop_source(retry_source_);
  retry_source_ = g_timeout_source_new(backoff_ms_);
  g_source_set_callback(retry_source_, &HttpGate::retry, this, nullptr);
  g_source_attach(retry_source_, nullptr);
}

gboolean HttpGate::retry(gpointer self) {
  auto* gate = static_cast<HttpGate*>(self);
  // Only the gate's reference is dropped here; returning G_SOURCE_REMOVE destroys the source. The
  // field is cleared so that drop_source() does not release it a second time.
  g_source_unref(gate->retry_source_);
  gate->retry_source_ = nullptr;
  gate->accept_source_ = g_socket_create_source(gate->listener_, G_IO_IN, nullptr);
  g_source_set_callback(gate->accept_source_, G_SOURCE_FUNC(&HttpGate::readable), gate, nullptr);
  g_source_attach(gate->accept_source_, nullptr);
  return G_SOURCE_REMOVE;
}

void HttpGate::admit(GSocket* client) {
  GSocketAddress* local = g_socket_get_local_address(client, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
  uint16_t key = port_of(remote);
  // A port already in the map is turned away: overwriting its entry would free a Waiting that the
  // older connection's weak reference still points to.
  if (!local || !remote || key == 0 || connections_.count(key)) {
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    g_socket_close(client, nullptr);
    return;
  }
  // No outside party holds more than this many connections: the oldest waiting one makes room.
  if (connections_.size() >= limits::kDevhostHttpConnections) {
    auto oldest = std::min_element(connections_.begin(), connections_.end(),
                                   [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    shut(*oldest->second, "conexões HTTP demais abertas ao mesmo tempo; a mais antiga foi fechada");
  }
  GSocketConnection* connection = g_socket_connection_factory_create_connection(client);
  auto w = std::make_unique<Waiting>();
  w->gate = this;
  w->key = key;
  w->connection = connection;
  w->deadline = request_deadline();
  w->order = ++accepted_;
  // Registered before libsoup sees the connection, so if libsoup refuses it and keeps no
  // reference, the unref at the end triggers gone() and the entry is removed too.
  g_object_weak_ref(G_OBJECT(connection), &HttpGate::gone, w.get());
  connections_[key] = std::move(w);
  GError* error = nullptr;
  if (!soup_server_accept_iostream(server_, G_IO_STREAM(connection), local, remote, &error))
    log_notice("devhost: conexão recusada: " + take_error_text(error, "accept failed"));
  g_object_unref(local);
  g_object_unref(remote);
  g_object_unref(connection);  // libsoup's now; gone() tells when it lets go
}

// Runs while the connection object is being disposed of, so it touches only the entry, which the
// erase then frees.
void HttpGate::gone(gpointer waiting, GObject*) {
  auto* w = static_cast<Waiting*>(waiting);
  w->gate->connections_.erase(w->key);
}

void HttpGate::shut(Waiting& w, const char* why) {
  log_notice(fmt::format("devhost: {}", why));
  // libsoup reads the end and lets the connection go (gone() follows).
  GSocket* socket = g_socket_connection_get_socket(w.connection);
  if (socket) (void)g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  // Zero means no clock: the sweep passes over this entry while it waits for gone(), instead of
  // shutting and logging it every second.
  w.deadline = 0;
  w.order = UINT64_MAX;  // never chosen again to make room
}

// shut() erases nothing itself, which keeps this walk over the map valid. With a check each
// second, a late request is closed up to about a second after its deadline.
gboolean HttpGate::sweep(gpointer self) {
  auto* gate = static_cast<HttpGate*>(self);
  int64_t now = g_get_monotonic_time();
  for (auto& [key, w] : gate->connections_)
    if (w->deadline != 0 && w->deadline <= now)
      gate->shut(*w, fmt::format("pedido HTTP não chegou inteiro em {} s; conexão fechada",
                                 limits::kDevhostRequestSeconds).c_str());
  return G_SOURCE_CONTINUE;
}

HttpGate::Waiting* HttpGate::find(SoupServerMessage* msg) {
  auto it = connections_.find(port_of(soup_server_message_get_remote_address(msg)));
  return it == connections_.end() ? nullptr : it->second.get();
}

// The request is whole: the host answers it without a clock.
void HttpGate::request_read(SoupServer*, SoupServerMessage* msg, gpointer self) {
  if (auto* w = static_cast<HttpGate*>(self)->find(msg)) w->deadline = 0;
}

// The answer is written (or the request given up): the next request of the connection has its time.
void HttpGate::request_done(SoupServer*, SoupServerMessage* msg, gpointer self) {
  // An entry already shut keeps its zero deadline, even if its request finishes or aborts
  // afterwards.
  if (auto* w = static_cast<HttpGate*>(self)->find(msg); w && w->order != UINT64_MAX) w->deadline = request_deadline();
}

// The caller owns the returned reference, or gets null when the connection has no entry. The weak
// reference goes before the entry it points to is freed, and from then on neither the sweep nor
// the connection limit touches this connection.
GSocket* HttpGate::release(SoupServerMessage* msg) {
  auto it = connections_.find(port_of(soup_server_message_get_remote_address(msg)));
  if (it == connections_.end()) return nullptr;
  GSocketConnection* connection = it->second->connection;
  GSocket* socket = g_socket_connection_get_socket(connection);
  if (socket) g_object_ref(socket);
  g_object_weak_unref(G_OBJECT(connection), &HttpGate::gone, it->second.get());
  connections_.erase(it);
  return socket;
}

}  // namespace sk
