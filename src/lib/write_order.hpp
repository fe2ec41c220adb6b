// The order in which the writes of one file land: each write takes its place in its file's line when
// its call comes (in the order the page sent the calls, whatever lane each then runs in) and waits for
// its turn just before it writes; a place gives the turn to the next one when it goes, whether its
// write ran, failed or never started. The turn is awaited holding no lock, and a place waits only for
// places taken before it, so a line never waits on itself.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/experimental/concurrent_channel.hpp>

#include "lib/guarded.hpp"
#include "lib/runtime.hpp"

namespace sk {

class FileWriteOrder {
 public:
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Returns once every place taken before this one in its file's line has gone (at once, without
    // suspending, when they have).
    Task<void> turn();

   private:
    friend class FileWriteOrder;
    Place(FileWriteOrder& order, std::string key) : order_(order), key_(std::move(key)) {}
    FileWriteOrder& order_;
    std::string key_;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> ready_{Runtime::get().executor(), 1};
  };

  // A place in the line of the file at `path` (made absolute and normal, so that two spellings of one
  // path share a line).
  std::shared_ptr<Place> take_place(const std::string& path);
  // How many files have a line now (tests).
  size_t lines() const;

 private:
  using Lines = std::unordered_map<std::string, std::deque<Place*>>;
  Guarded<Lines> lines_;
};

// The program's one order of file writes.
FileWriteOrder& file_write_order();

}  // namespace sk
