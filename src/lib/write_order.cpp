#include "lib/write_order.hpp"

#include <algorithm>
#include <filesystem>

namespace sk {

namespace {
std::string line_key(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}
}  // namespace

std::shared_ptr<FileWriteOrder::Place> FileWriteOrder::take_place(const std::string& path) {
  std::shared_ptr<Place> place(new Place(*this, line_key(path)));
  lines_.with([&](Lines& lines) {
    auto& line = lines[place->key_];
    line.push_back(place.get());
    if (line.size() == 1) place->ready_.try_send(asio::error_code{}, 0);
  });
  return place;
}

FileWriteOrder::Place::~Place() {
  order_.lines_.with([&](Lines& lines) {
    auto it = lines.find(key_);
    if (it == lines.end()) return;
    auto& line = it->second;
    const bool first = !line.empty() && line.front() == this;
    line.erase(std::remove(line.begin(), line.end(), this), line.end());
    if (line.empty()) lines.erase(it);
    else if (first) line.front()->ready_.try_send(asio::error_code{}, 0);
  });
}

Task<void> FileWriteOrder::Place::turn() {
  // A place whose turn has come goes on at once, without a turn through the scheduler: a call on a
  // strand then reaches its next step before the calls after it.
  if (ready_.try_receive([](asio::error_code, int) {})) co_return;
  asio::error_code ec;
  (void)co_await ready_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

size_t FileWriteOrder::lines() const {
  return lines_.with([](const Lines& lines) { return lines.size(); });
}

FileWriteOrder& file_write_order() {
  static auto* order = new FileWriteOrder();
  return *order;
}

}  // namespace sk
