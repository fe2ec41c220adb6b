// The FTP client's time limits after the connect, process-wide; tests shorten them.
#pragma once

#include <chrono>

#include "lib/limits.hpp"

namespace sk {

struct FtpTimeLimits {
  std::chrono::milliseconds reply = limits::kFtpReplyTime;      // a reply, from its command to its last line
  std::chrono::milliseconds data = limits::kFtpDataIdleTime;    // a data connection that moves no byte
};

FtpTimeLimits ftp_time_limits();
void set_ftp_time_limits(FtpTimeLimits limits);

// The texts of a time limit reached: the operation then fails as on a lost connection.
inline constexpr const char* kFtpReplyTimeText = "o servidor não respondeu a tempo";
inline constexpr const char* kFtpDataTimeText = "o canal de dados ficou parado por tempo demais";

}  // namespace sk
