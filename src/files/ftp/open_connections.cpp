#include "files/ftp/open_connections.hpp"

#include <optional>

namespace sk {

namespace {

// The executor as it is kept: counted as work of its event loop, which therefore runs on (and stays)
// until the close posted there has run or the connection has moved or gone. A transfer's own loop
// (lib/own_thread.hpp) ends with its task otherwise, and a close posted to it afterwards would be lost.
asio::any_io_executor kept(asio::any_io_executor ex) {
  return asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
}

}  // namespace

uint64_t FtpOpenConnections::add(asio::any_io_executor ex, std::function<void()> close) {
  return state_.with([&](State& s) -> uint64_t {
    if (s.ended) return 0;
    uint64_t id = s.next++;
    s.entries.emplace(id, Entry{kept(std::move(ex)), std::move(close)});
    return id;
  });
}

void FtpOpenConnections::remove(uint64_t id) {
  state_.with([&](State& s) { s.entries.erase(id); });
}

bool FtpOpenConnections::ended() const {
  return state_.with([](const State& s) { return s.ended; });
}

void FtpOpenConnections::move(uint64_t id, asio::any_io_executor ex) {
  state_.with([&](State& s) {
    auto it = s.entries.find(id);
    if (it != s.entries.end()) it->second.ex = kept(std::move(ex));
  });
}

void FtpOpenConnections::end() {
  std::vector<std::pair<uint64_t, asio::any_io_executor>> posted;
  state_.with([&](State& s) {
    s.ended = true;
    for (auto& [id, e] : s.entries) posted.emplace_back(id, e.ex);
  });
  for (auto& [id, ex] : posted) post_close(id, std::move(ex));
}

void FtpOpenConnections::post_close(uint64_t id, asio::any_io_executor ex) {
  asio::post(ex, [self = shared_from_this(), id, ex] { self->run_close(id, ex); });
}

void FtpOpenConnections::run_close(uint64_t id, const asio::any_io_executor& posted_to) {
  // Under the lock: the connection's owner, giving its place back or moving it, waits until the close
  // is done.
  std::optional<asio::any_io_executor> moved;
  state_.with([&](State& s) {
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    if (it->second.ex != posted_to) {
      moved = it->second.ex;  // another operation uses it now: the close runs beside its steps only
      return;
    }
    auto close = std::move(it->second.close);
    s.entries.erase(it);
    close();
  });
  if (moved) post_close(id, std::move(*moved));
}

bool FtpConnectionWatch::watch(std::shared_ptr<FtpOpenConnections> set, asio::any_io_executor ex,
                               std::function<void()> close) {
  reset();
  uint64_t id = set->add(std::move(ex), std::move(close));
  if (id == 0) return false;
  set_ = std::move(set);
  id_ = id;
  return true;
}

void FtpConnectionWatch::move(asio::any_io_executor ex) {
  if (set_) set_->move(id_, std::move(ex));
}

void FtpConnectionWatch::reset() {
  if (set_) set_->remove(id_);
  set_.reset();
  id_ = 0;
}

}  // namespace sk
