#include "files/sftp/operations.hpp"

#include <vector>

#include "files/download.hpp"
#include "files/local_file.hpp"
#include "files/progress.hpp"
#include "files/remote_path.hpp"
#include "files/sftp/file.hpp"
#include "lib/limits.hpp"
#include "lib/own_thread.hpp"

namespace sk {

using sftp::Attrs;

bool sftp_entry_name_usable(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace {

uint32_t type_bits(const Attrs& a) { return a.permissions ? (*a.permissions & sftp::kTypeMask) : 0; }

std::string kind_of(const Attrs& a) {
  switch (type_bits(a)) {
    case sftp::kTypeLink: return "symlink";
    case sftp::kTypeFile: return "file";
    case sftp::kTypeDir: return "dir";
    default: return "other";
  }
}

// "drwxr-xr-x": the type, then read, write and execute of owner, group and others.
std::string permission_text(uint32_t mode) {
  std::string out;
  uint32_t type = mode & sftp::kTypeMask;
  out.push_back(type == sftp::kTypeDir ? 'd' : type == sftp::kTypeLink ? 'l' : '-');
  for (int shift : {6, 3, 0}) {
    uint32_t g = (mode >> shift) & 7;
    out.push_back(g & 4 ? 'r' : '-');
    out.push_back(g & 2 ? 'w' : '-');
    out.push_back(g & 1 ? 'x' : '-');
  }
  return out;
}

// The remote file as the copy loop's source; its failures are I/O errors with the client's text.
struct RemoteSource {
  SftpFileReader& reader;
  Task<Result<size_t>> read(std::span<uint8_t> buf) {
    auto n = co_await reader.read(buf);
    if (!n) co_return fail(AppError::io(n.error().inner()));
    co_return *n;
  }
};

// The remote file as the copy loop's destination; the flush waits for every acknowledgement.
struct RemoteDest {
  SftpFileWriter& writer;
  Task<Status> write(std::span<const uint8_t> data) {
    auto w = co_await writer.write(data);
    if (!w) co_return fail(AppError::io(w.error().inner()));
    co_return Status{};
  }
  Task<Status> flush() {
    auto f = co_await writer.flush();
    if (!f) co_return fail(AppError::io(f.error().inner()));
    co_return Status{};
  }
};

}  // namespace

Task<Result<std::string>> sftp_home_dir(std::shared_ptr<SftpSession> s) {
  auto r = co_await s->realpath(".");
  co_return r;
}

Task<Result<RemoteListing>> sftp_list(std::shared_ptr<SftpSession> s, std::string path) {
  auto canonical = co_await s->realpath(path);
  if (!canonical) co_return fail(canonical.error());
  RemoteListing listing;
  listing.path = *canonical;
  // Each entry keeps the folder's path with its name.
  auto names = co_await s->read_dir(listing.path, listing.path.size());
  if (!names) co_return fail(names.error());
  listing.entries.reserve(names->size());
  for (auto& listed : *names) {
    // Each name is let go as its entry is made, so that the folder is not held twice over.
    sftp::NameEntry n = std::move(listed);
    if (!sftp_entry_name_usable(n.name)) continue;
    RemoteEntry e;
    e.name = utf8_lossy(n.name);
    e.path = join_remote_path(listing.path, e.name);
    e.kind = kind_of(n.attrs);
    if (e.kind == "dir") {
      e.is_dir = true;
    } else if (e.kind == "symlink") {
      // Where the link leads decides; a link that leads nowhere is simply not a folder.
      auto target = co_await s->stat(join_remote_path(listing.path, n.name));
      e.is_dir = target && target->is_dir();
    }
    e.size = n.attrs.size.value_or(0);
    if (n.attrs.mtime) e.modified = *n.attrs.mtime;
    if (n.attrs.permissions) e.permissions = permission_text(*n.attrs.permissions);
    listing.entries.push_back(std::move(e));
  }
  std::vector<sftp::NameEntry>().swap(*names);
  sort_entries(listing.entries);
  co_return listing;
}

namespace {

// The folders of a tree being deleted, each kept as its name below its parent's entry, so that a deep
// tree costs its names and not every whole path.
class FolderTable {
 public:
  explicit FolderTable(std::string top) { nodes_.push_back(Node{kNone, std::move(top), 0}); }
  size_t add(size_t parent, std::string name) {
    nodes_.push_back(Node{parent, std::move(name), nodes_[parent].depth + 1});
    return nodes_.size() - 1;
  }
  size_t depth(size_t i) const { return nodes_[i].depth; }
  std::string path(size_t i) const {
    std::vector<size_t> chain;
    for (size_t at = i; at != kNone; at = nodes_[at].parent) chain.push_back(at);
    // join_remote_path along the chain, appending in place.
    std::string out = nodes_[chain.back()].name;
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
      if (out.empty() || out.back() != '/') out.push_back('/');
      out += nodes_[*it].name;
    }
    return out;
  }

 private:
  static constexpr size_t kNone = size_t(-1);
  struct Node {
    size_t parent;
    std::string name;
    size_t depth;
  };
  std::vector<Node> nodes_;
};

}  // namespace

Task<Status> sftp_remove_tree(std::shared_ptr<SftpSession> s, std::string path) {
  auto top = co_await s->lstat(path);
  if (!top) co_return fail(top.error());
  if (!top->is_dir()) {
    auto removed = co_await s->remove(path);
    co_return removed;
  }
  // Folders are read parent first and removed in the reverse order, so each goes after its content.
  uint64_t entries = 0;
  FolderTable folders(path);
  std::vector<size_t> pending{0}, visited;
  while (!pending.empty()) {
    size_t folder = pending.back();
    pending.pop_back();
    std::string folder_path = folders.path(folder);
    auto names = co_await s->read_dir(folder_path);
    if (!names) co_return fail(names.error());
    entries += names->size();
    if (entries > limits::kRemoteTreeEntries)
      co_return fail(AppError::sftp("a árvore de pastas tem itens demais para apagar"));
    for (auto& n : *names) {
      // A name that is not a plain name of this folder is never followed: it could lead anywhere.
      if (!sftp_entry_name_usable(n.name)) continue;
      if (n.attrs.is_dir()) {
        if (folders.depth(folder) + 1 > limits::kRemoteTreeDepth)
          co_return fail(AppError::sftp("a árvore de pastas é profunda demais para apagar"));
        pending.push_back(folders.add(folder, std::move(n.name)));
      } else {
        auto removed = co_await s->remove(join_remote_path(folder_path, n.name));
        if (!removed) co_return removed;
      }
    }
    visited.push_back(folder);
  }
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    auto removed = co_await s->rmdir(folders.path(*it));
    if (!removed) co_return removed;
  }
  co_return Status{};
}

namespace {

Task<Result<uint64_t>> fetch_steps(std::shared_ptr<SftpSession> s, std::string remote, std::string local,
                                   PageChannelPtr progress) {
  auto attrs = co_await s->stat(remote);
  if (!attrs) co_return fail(attrs.error());
  auto handle = co_await s->open(remote, sftp::FXF_READ);
  if (!handle) co_return fail(handle.error());
  SftpFileReader reader(s, *handle, attrs->size);
  RemoteSource source{reader};
  // The server's end of file is the whole confirmation an SFTP transfer gets.
  auto confirm = []() -> Task<Status> { co_return Status{}; };
  auto r = co_await write_download(source, local, attrs->size, *progress, confirm, kSftpDownloadChunk);
  s->close_handle_nowait(*handle);
  co_return r;
}

Task<Status> store_steps(std::shared_ptr<SftpSession> s, std::string local, std::string remote,
                         PageChannelPtr progress) {
  auto opened = co_await LocalFileReader::open(local);
  if (!opened) co_return fail(opened.error());
  // Two uploads of one session to one path would write into each other's file: the second is refused
  // before the remote file is opened.
  auto claim = s->uploads().claim({normal_remote_path(remote)});
  if (!claim) co_return fail(AppError::msg(kUploadTargetBusyText));
  std::unique_ptr<LocalFileReader> file = std::move(*opened);
  auto handle = co_await s->open(remote, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_TRUNC);
  if (!handle) co_return fail(handle.error());
  SftpFileWriter writer(s, *handle);
  RemoteDest dest{writer};
  auto copied = co_await copy_with_progress(*file, dest, file->size(), *progress);
  if (!copied) {
    s->close_handle_nowait(*handle);
    co_return fail(copied.error());
  }
  auto closed = co_await s->close_handle(*handle);
  if (!closed) co_return fail(AppError::io(closed.error().inner()));
  co_return Status{};
}

}  // namespace

// A transfer runs on the session's own loop: the reader there hands it each reply, and it hands the
// writer each request, without waking one of the runtime's threads for every step.
Task<Result<uint64_t>> sftp_fetch(std::shared_ptr<SftpSession> s, std::string remote, std::string local,
                                  PageChannelPtr progress) {
  auto ex = s->executor();
  co_return co_await on_executor(ex, fetch_steps(std::move(s), std::move(remote), std::move(local), std::move(progress)));
}

Task<Status> sftp_store(std::shared_ptr<SftpSession> s, std::string local, std::string remote, PageChannelPtr progress) {
  auto ex = s->executor();
  co_return co_await on_executor(ex, store_steps(std::move(s), std::move(local), std::move(remote), std::move(progress)));
}

}  // namespace sk
