/*
 * Streams a remote file in either direction over an SFTP session by sending requests ahead and
 * taking their replies in file order. The reader's queue stays sorted by offset: read() takes the
 * front reply, take() hands out its bytes and fill_window() tops the queue up. The writer queues
 * tickets and settles them oldest first, remembering a failure for later calls. It must be flushed
 * before its handle is closed, or a late failure goes unseen.
 */
#include "files/sftp/file.hpp"

#include <algorithm>

namespace sk {

using sftp::PacketWriter;

// ---------------------------------------------------------------------------------------------------
// SftpFileReader

SftpFileReader::SftpFileReader(std::shared_ptr<SftpSession> session, std::string handle, std::optional<uint64_t> size)
    : session_(std::move(session)), handle_(std::move(handle)), size_(size) {}

SftpFileReader::~SftpFileReader() { drop_in_flight(); }

void SftpFileReader::drop_in_flight() {
  // Their replies, when they come, are dropped by the session.
  for (auto& r : in_flight_) session_->give_read_credit(r.len);
  in_flight_.clear();
}

// With a chunk of 32768 and a known size of 65536, an empty queue gets reads at 0, 32768 and
// 65536. The next offset, 98304, is past the size, so nothing more is sent until those are
// answered.
void SftpFileReader::fill_window() {
  if (done_) return;
  uint32_t chunk = session_->read_chunk();
  while (in_flight_.size() < kSftpWindow) {
    // Of a file whose size is known, ask once at or past its end (to meet the end, or find that it
    // grew), then wait for that answer before asking further.
    if (size_ && next_offset_ > *size_ && !in_flight_.empty()) break;
    // Without credit the window stays smaller than kSftpWindow. The second argument marks the case
    // of nothing in flight: read() takes a queue still empty after this call as the end of the
    // file, so a refusal then would cut the file short.
    if (!session_->take_read_credit(chunk, in_flight_.empty())) break;
    PacketWriter w(sftp::FXP_READ);
    w.string(handle_).u64(next_offset_).u32(chunk);
    in_flight_.push_back(InFlight{next_offset_, chunk, session_->send(std::move(w))});
    next_offset_ += chunk;
  }
}

Result<bool> SftpFileReader::take(InFlight req, Result<sftp::Packet> reply, std::span<uint8_t> buf, size_t& filled) {
  // Credit goes back before the reply is examined, since this request has left the queue and
  // drop_in_flight() no longer counts it.
  session_->give_read_credit(req.len);
  auto data = sftp_expect_data(reply);
  if (!data) return fail(data.error());
  if (!*data || (*data)->empty()) return false;  // the end of the file
  auto bytes = **data;
  if (bytes.size() > req.len) return fail(sftp_malformed_error());
  if (bytes.size() < req.len) {
    // A short read: ask for the rest of this piece before anything that follows it.
    uint64_t at = req.offset + bytes.size();
    // If a request for 32768 bytes at offset 0 brings 20000, the other 12768 are asked for at
    // 20000. Queued in front, they keep the bytes in order, as the replies behind start at 32768.
    uint32_t rest = req.len - uint32_t(bytes.size());
    session_->take_read_credit(rest, true);
    PacketWriter w(sftp::FXP_READ);
    w.string(handle_).u64(at).u32(rest);
    in_flight_.push_front(InFlight{at, rest, session_->send(std::move(w))});
  }
  size_t n = std::min(buf.size() - filled, bytes.size());
  std::copy_n(bytes.begin(), n, buf.begin() + long(filled));
  filled += n;
  if (n < bytes.size()) {
    // This replaces whatever carry_ held, so read() must come here only while carry_ is empty.
    carry_.assign(bytes.begin() + long(n), bytes.end());
    carry_pos_ = 0;
  }
  return true;
}

Task<Result<size_t>> SftpFileReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t(0);
  if (carry_pos_ < carry_.size()) {
    size_t n = std::min(buf.size(), carry_.size() - carry_pos_);
    std::copy_n(carry_.begin() + long(carry_pos_), n, buf.begin());
    carry_pos_ += n;
    if (carry_pos_ == carry_.size()) {
      carry_.clear();
      carry_pos_ = 0;
    }
    co_return n;
  }
  if (done_) co_return size_t(0);
  fill_window();
  if (in_flight_.empty()) {
    done_ = true;
    co_return size_t(0);
  }
  InFlight head = std::move(in_flight_.front());
  in_flight_.pop_front();
  auto r = co_await SftpSession::reply(head.ticket);
  size_t filled = 0;
  auto more = take(std::move(head), std::move(r), buf, filled);
  // Then whatever has already arrived behind it, while there is room.
  while (more && *more && filled < buf.size() && carry_.empty() && !in_flight_.empty()) {
    auto ready = SftpSession::try_reply(in_flight_.front().ticket);
    if (!ready) break;
    InFlight next = std::move(in_flight_.front());
    in_flight_.pop_front();
    more = take(std::move(next), std::move(*ready), buf, filled);
  }
  if (!more) {
    done_ = true;
    drop_in_flight();
    co_return fail(more.error());
  }
  // Bytes gathered before the end was met are still returned, and done_ makes the next read give
  // 0.
  if (!*more) {
    done_ = true;
    drop_in_flight();
    co_return filled;
  }
  fill_window();
  co_return filled;
}

// ---------------------------------------------------------------------------------------------------
// SftpFileWriter

SftpFileWriter::SftpFileWriter(std::shared_ptr<SftpSession> session, std::string handle)
    : session_(std::move(session)), handle_(std::move(handle)) {}

SftpFileWriter::~SftpFileWriter() = default;

Task<Status> SftpFileWriter::settle_front() {
  SftpTicket t = std::move(in_flight_.front());
  in_flight_.pop_front();
  auto r = co_await SftpSession::reply(t);
  auto ok = sftp_expect_ok(r);
  // Kept so that later writes and flushes fail at once with the same error instead of sending
  // more.
  if (!ok) failure_ = ok.error();
  co_return ok;
}

Task<Status> SftpFileWriter::write(std::span<const uint8_t> data) {
  if (failure_) co_return fail(*failure_);
  size_t chunk = session_->write_chunk();
  for (size_t pos = 0; pos < data.size();) {
    while (in_flight_.size() >= kSftpWindow) {
      auto s = co_await settle_front();
      if (!s) co_return s;
    }
    size_t n = std::min(chunk, data.size() - pos);
    PacketWriter w(sftp::FXP_WRITE);
    w.string(handle_).u64(offset_).string(data.subspan(pos, n));
    in_flight_.push_back(session_->send(std::move(w)));
    // Advances on sending, so offset() may run ahead of what the server has acknowledged.
    offset_ += n;
    pos += n;
  }
  // Acknowledgements that have come already: a failure shows up without waiting for the flush.
  while (!in_flight_.empty()) {
    auto ready = SftpSession::try_reply(in_flight_.front());
    if (!ready) break;
    in_flight_.pop_front();
    auto ok = sftp_expect_ok(*ready);
    if (!ok) {
      failure_ = ok.error();
      co_return ok;
    }
  }
  co_return Status{};
}

Task<Status> SftpFileWriter::flush() {
  if (failure_) co_return fail(*failure_);
  while (!in_flight_.empty()) {
    auto s = co_await settle_front();
    if (!s) co_return s;
  }
  co_return Status{};
}

}  // namespace sk
