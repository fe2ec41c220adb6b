// The file sessions still being opened by files_connect, by session id: remote_fs_close cancels them,
// as ssh_close cancels an SSH terminal still opening.
#pragma once

#include <memory>
#include <string>

#include "lib/runtime.hpp"

namespace sk {

// Registers a cancellable opening under the id for its lifetime.
class FileOpening {
 public:
  explicit FileOpening(std::string session_id);
  ~FileOpening();
  FileOpening(const FileOpening&) = delete;
  FileOpening& operator=(const FileOpening&) = delete;
  const std::shared_ptr<CancelToken>& token() const { return token_; }

 private:
  std::string id_;
  std::shared_ptr<CancelToken> token_ = CancelToken::make();
};

// Cancels every opening registered under the id.
void cancel_file_openings(const std::string& session_id);

}  // namespace sk
