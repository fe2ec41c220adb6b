// The long calls of one page that wait for their turn to start: their messages' texts, in the order
// they came, in one lane for each kind of wait (CallWait: a server, long local work, nothing that
// lasts, a disk the user picked), each started in its own order and bounded by count and by bytes of its own, so that one lane
// that fills holds nothing of the others. With each text goes what was done when the call came
// (its receipt: an opening a close can find) and the session it names. The texts may carry passwords
// (the calls' arguments): each is wiped when it leaves. Interface thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "lib/secret_string.hpp"

namespace sk {

struct ParkedCall {
  std::string text;
  uint64_t id = 0;
  CallWait lane = CallWait::Server;
  CallReceipt receipt;
  // The session the call names (SessionNaming::group, and its id), and its answer if a close of that
  // session comes first.
  std::string group, session;
  std::string cancelled_text;
  bool saves = false;
  // A close of its session: taken past its lane's bound while what it ends exists, and carried out
  // when the page goes, as a save is.
  bool closes = false;
  // An opening: its entry in the page's list of sessions (Bridge), which its answer updates.
  uint64_t listing = 0;

  ParkedCall() = default;
  ParkedCall(ParkedCall&&) = default;
  ParkedCall& operator=(ParkedCall&&) = default;
  ~ParkedCall() { wipe(text); }
};

class ParkedCalls {
 public:
  ParkedCalls() = default;
  ParkedCalls(const ParkedCalls&) = delete;
  ParkedCalls& operator=(const ParkedCalls&) = delete;

  bool empty() const { return size() == 0; }
  size_t size() const;
  bool empty(CallWait lane) const { return of(lane).empty(); }
  // The lane holds limits::kBridgeParkedCalls calls, or limits::kBridgeParkedBytes of them (one is
  // taken whatever its size).
  bool full(CallWait lane) const;
  // Whether a close of the session waits in a lane.
  bool holds_close(const std::string& group, const std::string& session) const;
  void push_back(ParkedCall call);
  // Back at the front of its lane: the first one, which could not start after all.
  void push_front(ParkedCall call);
  ParkedCall take_front(CallWait lane);
  // Takes out every call for which keep(call) is false, in their order.
  std::vector<ParkedCall> take_unless(const std::function<bool(const ParkedCall&)>& keep);
  void clear();

 private:
  std::deque<ParkedCall>& of(CallWait lane) { return lane_of(lane).calls; }
  const std::deque<ParkedCall>& of(CallWait lane) const { return lane_of(lane).calls; }
  struct Lane {
    std::deque<ParkedCall> calls;
    size_t bytes = 0;
  };
  Lane& lane_of(CallWait lane) { return lanes_[size_t(lane)]; }
  const Lane& lane_of(CallWait lane) const { return lanes_[size_t(lane)]; }
  std::array<Lane, kCallWaits> lanes_;
};

}  // namespace sk
