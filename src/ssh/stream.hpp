// One channel of an SSH connection as a plain byte stream, for protocols that run over a channel (the
// SFTP client). Reading applies back-pressure: while too much is unread, the server's window is no
// longer widened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "ssh/client.hpp"

namespace sk {

class StreamSink;

class SshStream {
 public:
  // A reader that asks for at least this much at a time takes what arrived in whole pieces, without a
  // copy.
  static constexpr size_t kChunkBytes = 256 * 1024;

  // Opens a session channel on the connection and starts the named subsystem ("sftp").
  static Task<Result<std::shared_ptr<SshStream>>> open_subsystem(std::shared_ptr<SshClient> client, std::string name);

  // Reads up to `max` bytes of channel data into `out` (replacing its content); an empty result means
  // the server ended the stream (end of file, channel closed or connection gone).
  // One read at a time: the stream has one reader. The storage `out` held may be kept for later data.
  // `least`: what the reader needs before it can do anything with the data (the rest of a message it
  // is gathering). While it waits, it is woken when a pause of the connection's data finds that much
  // there, or once a whole chunk (kChunkBytes, or `max` when less) is there, whichever comes first.
  Task<Status> read_some(std::vector<uint8_t>& out, size_t max, size_t least = 1);
  // Writes all the bytes; completes once the connection has taken the last of them.
  Task<Status> write_all(std::vector<uint8_t> data);
  // Ends the writing side: EOF on the channel; reading goes on.
  void shutdown_write();
  // Closes the channel; pending reads end with an empty result.
  void close();

  SshStream(std::shared_ptr<SshClient> client, std::shared_ptr<SshChannel> channel, std::shared_ptr<StreamSink> sink);
  ~SshStream();

 private:
  std::shared_ptr<SshClient> client_;
  std::shared_ptr<SshChannel> channel_;
  std::shared_ptr<StreamSink> sink_;
};

}  // namespace sk
