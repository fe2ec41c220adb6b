// The sessions of one kind by session id, each a shared object. Every operation takes the lock once
// and never runs the caller's code under it; an entry that leaves the registry is handed back, so the
// caller ends it (drops the last reference) outside the lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/guarded.hpp"

namespace sk {

template <class V>
class SessionRegistry {
 public:
  using Entry = std::shared_ptr<V>;

  // Puts `entry` under `id`; the entry it replaced (or null).
  Entry insert(const std::string& id, Entry entry) {
    return map_.with([&](Map& m) {
      Entry& slot = m[id];
      return std::exchange(slot, std::move(entry));
    });
  }
  // Puts `entry` under `id` only while the id holds `expected` (null: while it is free), handing the
  // entry it replaced to `replaced`; false (nothing changed) when the id holds anything else.
  bool replace_if(const std::string& id, const Entry& expected, Entry entry, Entry& replaced) {
    return map_.with([&](Map& m) {
      auto it = m.find(id);
      const Entry* now = it == m.end() ? nullptr : &it->second;
      if (now ? *now != expected : expected != nullptr) return false;
      replaced = std::exchange(m[id], std::move(entry));
      return true;
    });
  }
  // Puts `entry` under `id` only when the id is free; false (nothing changed) when it is taken.
  bool insert_new(const std::string& id, Entry entry) {
    return map_.with([&](Map& m) { return m.emplace(id, std::move(entry)).second; });
  }
  // Removes the entry under `id` only while it is still `own`, the very object the caller put there
  // (a later session may have taken the id over). The removed entry, or null. The identity is that of
  // the shared object, so `own` may be held weakly and no other object can pass for it.
  Entry remove_if_own(const std::string& id, const std::weak_ptr<V>& own) {
    return map_.with([&](Map& m) -> Entry {
      auto it = m.find(id);
      if (it == m.end() || !same_object(it->second, own)) return nullptr;
      Entry out = std::move(it->second);
      m.erase(it);
      return out;
    });
  }
  Entry find(const std::string& id) const {
    return map_.with([&](const Map& m) -> Entry {
      auto it = m.find(id);
      return it == m.end() ? nullptr : it->second;
    });
  }
  // Removes and returns the entry under `id` (null when there is none).
  Entry take(const std::string& id) {
    return map_.with([&](Map& m) -> Entry {
      auto it = m.find(id);
      if (it == m.end()) return nullptr;
      Entry out = std::move(it->second);
      m.erase(it);
      return out;
    });
  }
  // Every entry at one moment, in no particular order.
  std::vector<std::pair<std::string, Entry>> snapshot() const {
    return map_.with([](const Map& m) { return std::vector<std::pair<std::string, Entry>>(m.begin(), m.end()); });
  }
  // Calls fn(id, entry) for each entry of a snapshot, outside the lock.
  template <class F>
  void for_each(F&& fn) const {
    for (auto& [id, entry] : snapshot()) fn(id, entry);
  }
  size_t size() const {
    return map_.with([](const Map& m) { return m.size(); });
  }
  bool empty() const { return size() == 0; }

 private:
  using Map = std::unordered_map<std::string, Entry>;
  static bool same_object(const Entry& a, const std::weak_ptr<V>& b) {
    return a && !a.owner_before(b) && !b.owner_before(a);
  }
  Guarded<Map> map_;
};

}  // namespace sk
