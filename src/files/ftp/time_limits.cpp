/*
 * Keeps one shared set of limits and hands out copies, so a later change leaves those already
 * fetched as they were.
 */
#include "files/ftp/time_limits.hpp"

#include "lib/guarded.hpp"

namespace sk {

namespace {

Guarded<FtpTimeLimits>& current() {
  // Built on the first call, holding the struct's defaults until a set replaces them.
  static Guarded<FtpTimeLimits> limits;
  return limits;
}

}  // namespace

FtpTimeLimits ftp_time_limits() {
  return current().with([](const FtpTimeLimits& l) { return l; });
}

void set_ftp_time_limits(FtpTimeLimits limits) {
  current().with([&](FtpTimeLimits& l) { l = limits; });
}

}  // namespace sk
