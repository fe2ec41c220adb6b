#include "files/ftp/operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "files/download.hpp"
#include "files/ftp/listing.hpp"
#include "files/ftp/time_limits.hpp"
#include "files/local_file.hpp"
#include "files/progress.hpp"
#include "files/remote_path.hpp"
#include "lib/limits.hpp"
#include "lib/own_thread.hpp"
#include "lib/text.hpp"

namespace sk {

namespace {

// A failure of a data connection: an I/O error, or a connection error when it stood still past
// the data time limit (the operation then runs again, as on a lost connection).
AppError data_failure(const NetError& e) {
  if (e.timed_out) return ftp_connection_error(kFtpDataTimeText);
  return AppError::io(e.text);
}

// The copy loop's chunk on a data connection: the file is written and read in blocks this large.
// A download's write() of 1 MiB or more at once cost the system up to ten times as much per byte as
// one of 128 KiB (the larger writes take larger runs of fresh pages for the file), and far more on
// some runs than on others.
constexpr size_t kDataChunk = size_t(128) << 10;

// A data connection as the copy loop's source and destination; every wait of it is bounded by the
// data time limit (no byte moved for that long). A read fills the whole buffer unless the stream
// ends, so that the file is written in large blocks.
struct DataStream {
  explicit DataStream(FtpStream& stream) : s(stream) { s.limit_idle(ftp_time_limits().data); }
  FtpStream& s;
  Task<Result<size_t>> read(std::span<uint8_t> buf) {
    auto n = co_await s.read_block(buf);
    if (!n) co_return fail(data_failure(n.error()));
    co_return *n;
  }
  Task<Status> write(std::span<const uint8_t> data) {
    auto w = co_await s.write_block(data);
    if (!w) co_return fail(data_failure(w.error()));
    co_return Status{};
  }
  Task<Status> flush() { co_return Status{}; }  // every write has been handed to the socket
};

// A whole listing transfer: the bytes of the data connection (split_listing_lines gives its lines),
// then the final reply. Bounded in bytes (with `folder_bytes` more for each line: the path of the
// folder its entry will keep) and lines (limits.hpp) and by the data connection's time without a
// byte (time_limits.hpp), not by its total time: a large folder on a slow link keeps moving.
Task<Result<std::string>> read_listing(FtpControl& control, std::string verb, size_t folder_bytes) {
  auto opened = co_await control.open_transfer(verb, "");
  if (!opened) co_return fail(opened.error());
  std::unique_ptr<FtpStream> data = std::move(*opened);
  data->limit_idle(ftp_time_limits().data);
  std::string bytes;
  size_t lines = 0;
  std::vector<uint8_t> buf(65536);
  auto give_up = [&](AppError e) {
    data->close();
    control.abandon_transfer();
    return fail(std::move(e));
  };
  for (;;) {
    auto n = co_await data->read_some(buf);
    if (!n) co_return give_up(data_failure(n.error()));
    if (*n == 0) break;
    lines += size_t(std::count(buf.begin(), buf.begin() + ptrdiff_t(*n), uint8_t('\n')));
    // No overflow: the lines stay near their bound, and a folder's path within its own (control.hpp).
    if (bytes.size() + *n + lines * folder_bytes > limits::kFtpListingBytes)
      co_return give_up(ftp_stopped(fmt::format("a listagem do servidor passou de {} MiB", limits::kFtpListingBytes >> 20)));
    if (lines > limits::kFtpListingLines)
      co_return give_up(ftp_stopped(fmt::format("a listagem do servidor passou de {} linhas", limits::kFtpListingLines)));
    bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  data->close();
  auto done = co_await control.finish_transfer();
  if (!done) co_return fail(done.error());
  co_return bytes;
}

struct ListingRun {
  std::string text;  // of the listing
  bool from_mlsd = false;
  std::string pwd;
};

// A path's folder and last name ("/a/b/" gives "/a" and "b").
std::pair<std::string, std::string> split_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

// Whether the parent folder's listing shows `path` as a symbolic link. A parent that cannot be
// listed gives false.
Task<bool> listed_as_link(FtpControl& control, std::string path) {
  auto [parent, name] = split_parent(path);
  auto cwd = co_await control.command("CWD", parent, 250, 200);
  if (!cwd) co_return false;
  auto text = co_await read_listing(control, "LIST", 0);
  if (!text) co_return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::string_view line : split_listing_lines(*text)) {
    auto item = parse_list_line(line, now);
    if (item && item->name == name) co_return item->kind == ListedItem::Kind::Symlink;
  }
  co_return false;
}

}  // namespace

Task<Result<RemoteListing>> ftp_list(FtpSession& session, std::string path) {
  SK_CO_TRY_VOID(check_command_text(path));
  std::string folder = path;
  if (trim_unicode_ws(path).empty() || path == ".") {
    auto home = co_await ftp_home_dir(session);
    if (!home) co_return fail(home.error());
    folder = *home;
  }
  const bool use_mlsd = session.mlsd.with([](const bool& m) { return m; });
  std::function<Task<Result<ListingRun>>(FtpControl&)> body = [folder, use_mlsd](FtpControl& c) -> Task<Result<ListingRun>> {
    auto cwd = co_await c.command("CWD", folder, 250, 200);
    if (!cwd) co_return fail(cwd.error());
    auto pwd = co_await c.pwd();
    if (!pwd) co_return fail(pwd.error());
    ListingRun run;
    run.pwd = *pwd;
    if (use_mlsd) {
      auto text = co_await read_listing(c, "MLSD", run.pwd.size());
      if (text) {
        run.text = std::move(*text);
        run.from_mlsd = true;
        co_return run;
      }
      if (!ftp_is_reply(text.error())) co_return fail(text.error());
    }
    auto text = co_await read_listing(c, "LIST", run.pwd.size());
    if (!text) co_return fail(text.error());
    run.text = std::move(*text);
    co_return run;
  };
  auto run = co_await with_ftp_connection<ListingRun>(session, body);
  if (!run) co_return fail(run.error());
  if (use_mlsd && !run->from_mlsd) session.mlsd.with([](bool& m) { m = false; });
  RemoteListing listing;
  listing.path = run->pwd;
  listing.entries = ftp_entries_from_lines(split_listing_lines(run->text), run->from_mlsd, run->pwd);
  run->text = std::string();
  drop_dot_entries(listing.entries);
  sort_entries(listing.entries);
  co_return listing;
}

Task<Status> ftp_mkdir(FtpSession& session, std::string path) {
  SK_CO_TRY_VOID(check_command_text(path));
  std::function<Task<Result<Unit>>(FtpControl&)> body = [path](FtpControl& c) -> Task<Result<Unit>> {
    auto r = co_await c.command("MKD", path, 257, 200);
    if (!r) co_return fail(r.error());
    co_return Unit{};
  };
  auto r = co_await with_ftp_connection<Unit>(session, body);
  if (!r) co_return fail(r.error());
  co_return Status{};
}

Task<Status> ftp_rename(FtpSession& session, std::string from, std::string to) {
  SK_CO_TRY_VOID(check_command_text(from));
  SK_CO_TRY_VOID(check_command_text(to));
  std::function<Task<Result<Unit>>(FtpControl&)> body = [from, to](FtpControl& c) -> Task<Result<Unit>> {
    auto rnfr = co_await c.command("RNFR", from, 350);
    if (!rnfr) co_return fail(rnfr.error());
    auto rnto = co_await c.command("RNTO", to, 250, 200);
    if (!rnto) co_return fail(rnto.error());
    co_return Unit{};
  };
  auto r = co_await with_ftp_connection<Unit>(session, body);
  if (!r) co_return fail(r.error());
  co_return Status{};
}

Task<Status> ftp_remove_tree(FtpControl& control, std::string path) {
  // A relative path is taken against the current folder now: the walk changes that folder.
  if (path.empty() || path[0] != '/') {
    auto base = co_await control.pwd();
    if (!base) co_return fail(base.error());
    path = join_remote_path(*base, path);
  }
  // A link to a folder passes the CWD probe: the walk would empty the folder it points to.
  bool link = co_await listed_as_link(control, path);
  if (link) {
    auto dele = co_await control.command("DELE", path, 250, 200);
    if (!dele) co_return fail(dele.error());
    co_await control.command("CWD", "/", 250, 200);
    co_return Status{};
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  struct Pending {
    std::string path;
    bool after_children = false;
  };
  std::vector<Pending> pending{{path, false}};
  while (!pending.empty()) {
    Pending p = std::move(pending.back());
    pending.pop_back();
    if (p.after_children) {
      auto rmd = co_await control.command("RMD", p.path, 250, 200);
      if (!rmd) co_return fail(rmd.error());
      continue;
    }
    auto cwd = co_await control.command("CWD", p.path, 250, 200);
    if (!cwd) {
      auto dele = co_await control.command("DELE", p.path, 250, 200);
      if (!dele) co_return fail(dele.error());
      continue;
    }
    pending.push_back({p.path, true});
    auto text = co_await read_listing(control, "LIST", 0);
    if (!text) co_return fail(text.error());
    const std::vector<std::string_view> lines = split_listing_lines(*text);
    for (std::string_view line : lines) {
      auto item = parse_list_line(line, now);
      if (!item || !usable_item_name(item->name)) continue;
      std::string child = join_remote_path(p.path, item->name);
      if (item->kind == ListedItem::Kind::Dir) {
        pending.push_back({child, false});
      } else {
        auto dele = co_await control.command("DELE", child, 250, 200);
        if (!dele) co_return fail(dele.error());
      }
    }
  }
  co_await control.command("CWD", "/", 250, 200);
  co_return Status{};
}

Task<Status> ftp_delete(FtpSession& session, std::string path) {
  SK_CO_TRY_VOID(check_command_text(path));
  std::function<Task<Result<Unit>>(FtpControl&)> body = [path](FtpControl& c) -> Task<Result<Unit>> {
    auto r = co_await ftp_remove_tree(c, path);
    if (!r) co_return fail(r.error());
    co_return Unit{};
  };
  auto r = co_await with_ftp_connection<Unit>(session, body);
  if (!r) co_return fail(r.error());
  co_return Status{};
}

namespace {

// A transfer runs on a thread of its own (on_own_thread): its data connection's blocks then wait on
// the socket themselves, and its steps cost no hand-over between the runtime's threads. The control
// connection is used from that thread (`here`) meanwhile, and from the operation's executor (`back`)
// again before the thread ends.
class UsedFromOwnThread {
 public:
  UsedFromOwnThread(FtpControl& c, asio::any_io_executor here, asio::any_io_executor back) : c_(c), back_(std::move(back)) {
    c_.use_from(std::move(here));
  }
  ~UsedFromOwnThread() { c_.use_from(back_); }
  UsedFromOwnThread(const UsedFromOwnThread&) = delete;
  UsedFromOwnThread& operator=(const UsedFromOwnThread&) = delete;

 private:
  FtpControl& c_;
  asio::any_io_executor back_;
};

Task<Result<uint64_t>> fetch_on_own_thread(FtpControl& c, asio::any_io_executor back, std::string remote,
                                           std::string local, PageChannelPtr progress) {
  auto here = co_await asio::this_coro::executor;
  UsedFromOwnThread used(c, std::move(here), std::move(back));
  std::optional<uint64_t> announced;
  auto size = co_await c.size(remote);
  if (size) announced = *size;
  auto opened = co_await c.open_transfer("RETR", remote);
  if (!opened) co_return fail(opened.error());
  std::unique_ptr<FtpStream> data = std::move(*opened);
  DataStream source{*data};
  bool confirmed = false;
  // The target is replaced only after the server said the transfer was complete.
  auto confirm = [&c, &data, &confirmed]() -> Task<Status> {
    data->close();
    confirmed = true;
    auto r = co_await c.finish_transfer();
    co_return r;
  };
  auto r = co_await write_download(source, local, announced, *progress, confirm, kDataChunk);
  if (!confirmed) {
    data->close();
    c.abandon_transfer();
  }
  co_return r;
}

Task<Result<Unit>> store_on_own_thread(FtpControl& c, asio::any_io_executor back, std::string local,
                                       std::string remote, PageChannelPtr progress) {
  auto here = co_await asio::this_coro::executor;
  UsedFromOwnThread used(c, std::move(here), std::move(back));
  auto opened_file = co_await LocalFileReader::open(local);
  if (!opened_file) co_return fail(opened_file.error());
  std::unique_ptr<LocalFileReader> file = std::move(*opened_file);
  auto opened = co_await c.open_transfer("STOR", remote);
  if (!opened) co_return fail(opened.error());
  std::unique_ptr<FtpStream> data = std::move(*opened);
  DataStream dest{*data};
  auto copied = co_await copy_with_progress(*file, dest, file->size(), *progress, kDataChunk);
  if (!copied) {
    data->close();
    c.abandon_transfer();
    co_return fail(copied.error());
  }
  auto shut = co_await data->shutdown_send();
  if (!shut) {
    data->close();
    c.abandon_transfer();
    co_return fail(data_failure(shut.error()));
  }
  co_await data->drain(ftp_close_wait_timeout);
  data->close();
  auto done = co_await c.finish_transfer();
  if (!done) co_return fail(done.error());
  co_return Unit{};
}

}  // namespace

Task<Result<uint64_t>> ftp_fetch(FtpSession& session, std::string remote, std::string local, PageChannelPtr progress) {
  SK_CO_TRY_VOID(check_command_text(remote));
  std::function<Task<Result<uint64_t>>(FtpControl&)> body = [remote, local, progress](FtpControl& c) -> Task<Result<uint64_t>> {
    auto back = co_await asio::this_coro::executor;
    auto steps = fetch_on_own_thread(c, back, remote, local, progress);
    auto r = co_await on_own_thread(std::move(steps));
    co_return r;
  };
  auto r = co_await with_ftp_connection<uint64_t>(session, body);
  co_return r;
}

Task<Status> ftp_store(FtpSession& session, std::string local, std::string remote, PageChannelPtr progress) {
  SK_CO_TRY_VOID(check_command_text(remote));
  std::function<Task<Result<Unit>>(FtpControl&)> body = [local, remote, progress](FtpControl& c) -> Task<Result<Unit>> {
    auto back = co_await asio::this_coro::executor;
    auto steps = store_on_own_thread(c, back, local, remote, progress);
    auto r = co_await on_own_thread(std::move(steps));
    co_return r;
  };
  auto r = co_await with_ftp_connection<Unit>(session, body);
  if (!r) co_return fail(r.error());
  co_return Status{};
}

}  // namespace sk
