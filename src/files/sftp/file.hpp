// An open remote file as a byte stream, with a window of requests in flight: a reader keeps several
// READ requests ahead of the data it hands out, a writer keeps several WRITE requests unacknowledged,
// so that a transfer runs at the speed of the link rather than one round trip per chunk.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/sftp/session.hpp"

namespace sk {

// Requests in flight per transfer.
inline constexpr size_t kSftpWindow = 64;

class SftpFileReader {
 public:
  // `size`: the file's size when known; the reader then asks for little beyond it.
  SftpFileReader(std::shared_ptr<SftpSession> session, std::string handle, std::optional<uint64_t> size);
  ~SftpFileReader();
  SftpFileReader(const SftpFileReader&) = delete;
  SftpFileReader& operator=(const SftpFileReader&) = delete;

  // The next bytes of the file in order into `buf`: those of the next reply, and of the replies
  // behind it that have come already, as far as they fit. 0 at the end of the file. A failure is an
  // Sftp error; the reader is then done.
  Task<Result<size_t>> read(std::span<uint8_t> buf);

 private:
  struct InFlight {
    uint64_t offset = 0;
    uint32_t len = 0;
    SftpTicket ticket;
  };
  void fill_window();
  // Takes one reply: its data into buf from `filled` on (what does not fit is kept for the next
  // read); false at the end of the file.
  Result<bool> take(InFlight req, Result<sftp::Packet> reply, std::span<uint8_t> buf, size_t& filled);
  void drop_in_flight();

  std::shared_ptr<SftpSession> session_;
  std::string handle_;
  std::optional<uint64_t> size_;
  std::deque<InFlight> in_flight_;
  uint64_t next_offset_ = 0;
  std::vector<uint8_t> carry_;
  size_t carry_pos_ = 0;
  bool done_ = false;
};

class SftpFileWriter {
 public:
  SftpFileWriter(std::shared_ptr<SftpSession> session, std::string handle);
  ~SftpFileWriter();
  SftpFileWriter(const SftpFileWriter&) = delete;
  SftpFileWriter& operator=(const SftpFileWriter&) = delete;

  // Sends the bytes as WRITE requests at the next offsets; waits only while the window is full. A
  // failure reported by the server for an earlier request comes back here or from flush().
  Task<Status> write(std::span<const uint8_t> data);
  // Waits until the server has acknowledged every write.
  Task<Status> flush();
  uint64_t offset() const { return offset_; }

 private:
  Task<Status> settle_front();

  std::shared_ptr<SftpSession> session_;
  std::string handle_;
  uint64_t offset_ = 0;
  std::deque<SftpTicket> in_flight_;
  std::optional<AppError> failure_;
};

}  // namespace sk
