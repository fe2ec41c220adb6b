#include "files/ftp/open_connections.hpp"

namespace sk {

uint64_t FtpOpenConnections::add(asio::any_io_executor ex, std::function<void()> close) {
  return state_.with([&](State& s) -> uint64_t {
    if (s.ended) return 0;
    uint64_t id = s.next++;
    s.entries.emplace(id, Entry{std::move(ex), std::move(close)});
    return id;
  });
}

void FtpOpenConnections::remove(uint64_t id) {
  state_.with([&](State& s) { s.entries.erase(id); });
}

bool FtpOpenConnections::ended() const {
  return state_.with([](const State& s) { return s.ended; });
}

void FtpOpenConnections::end() {
  std::vector<std::pair<uint64_t, asio::any_io_executor>> posted;
  state_.with([&](State& s) {
    s.ended = true;
    for (auto& [id, e] : s.entries) posted.emplace_back(id, e.ex);
  });
  for (auto& [id, ex] : posted) asio::post(ex, [self = shared_from_this(), id = id] { self->run_close(id); });
}

void FtpOpenConnections::run_close(uint64_t id) {
  // Under the lock: the connection's owner, giving its place back, waits until the close is done.
  state_.with([&](State& s) {
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    auto close = std::move(it->second.close);
    s.entries.erase(it);
    close();
  });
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

void FtpConnectionWatch::reset() {
  if (set_) set_->remove(id_);
  set_.reset();
  id_ = 0;
}

}  // namespace sk
