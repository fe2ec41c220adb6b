// A page that draws a terminal session's output at once and reports it drawn as the terminal pane
// does (terminal_ack with the bytes drawn in all), but only when a test says so.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base64.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/support/command_checks.hpp"

namespace sk::testing {

class DrawingPage {
 public:
  DrawingPage(HeadlessShell& shell, std::string session, std::shared_ptr<RecordingChannel> channel)
      : shell_(shell), session_(std::move(session)), channel_(std::move(channel)) {}
  // Takes in what came so far, waiting up to `within` for something new; the bytes received in all.
  size_t receive(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    channel_->wait_for([&](const std::vector<Json>& msgs) {
      bool fresh = seen_ < msgs.size();
      for (; seen_ < msgs.size(); ++seen_) {
        const Json& m = msgs[seen_];
        if (m.value("type", "") == "closed") closed_ = true;
        if (m.value("type", "") != "data") continue;
        auto bytes = base64_decode(m["data"].get<std::string>());
        if (!bytes) continue;
        text_.append(bytes->begin(), bytes->end());
        largest_ = std::max(largest_, bytes->size());
      }
      return fresh;
    }, within);
    return text_.size();
  }
  // Takes in what came until nothing more came for `quiet` (at most `within`); the bytes in all.
  size_t receive_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    size_t got = receive();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(quiet);
      size_t before = got;
      got = receive();
      if (got == before) break;
    }
    return got;
  }
  // Reports everything received so far as drawn, or no more than `most` bytes more.
  void report(size_t most = SIZE_MAX) {
    receive();
    reported_ += std::min(most, text_.size() - reported_);
    ASSERT_TRUE(succeeded(shell_.invoke("terminal_ack", {{"sessionId", session_}, {"bytes", reported_}})));
  }
  // Reports as it receives until `done` holds of the output or its end came (at most `within`).
  template <class Done>
  void draw_until(Done done, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!closed_ && !done(text_) && std::chrono::steady_clock::now() < until) {
      report();
      receive(std::chrono::milliseconds(50));
    }
  }
  size_t reported() const { return reported_; }
  // The most output one data event held.
  size_t largest_piece() const { return largest_; }
  bool closed() const { return closed_; }
  const std::string& text() const { return text_; }

 private:
  HeadlessShell& shell_;
  std::string session_;
  std::shared_ptr<RecordingChannel> channel_;
  size_t seen_ = 0;
  std::string text_;
  size_t reported_ = 0;
  size_t largest_ = 0;
  bool closed_ = false;
};

}  // namespace sk::testing
