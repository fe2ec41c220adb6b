/*
 * Runs each file operation on whichever protocol the session holds, FTP or SFTP. std::visit over
 * session.impl picks the matching call and yields its task, and the wrapper then awaits that task
 * and passes the result on. Renames and deletes first pass the root guard, a download first claims
 * its target and an upload first works out its remote name, so a refusal there leaves the protocol
 * code uncalled.
 */
#include "files/operations.hpp"

#include "files/download.hpp"
#include "files/ftp/operations.hpp"
#include "files/remote_path.hpp"

namespace sk {

namespace {
// Joins several lambdas into one callable whose overloads std::visit chooses between by the type
// held. The visit must compile for every alternative, so a further session kind without a matching
// lambda is a build error.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

Task<Result<std::string>> remote_home(FileSession& session) {
  auto task = std::visit(Overload{[](FtpSession& ftp) { return ftp_home_dir(ftp); },
                                  [](SftpFileSession& sftp) { return sftp_home_dir(sftp.sftp); }},
                         session.impl);
  auto r = co_await std::move(task);
  co_return r;
}

Task<Result<RemoteListing>> remote_list(FileSession& session, std::string path) {
  // The lambdas are plain functions that return the callee's task, so they may be gone once the
  // visit is over. What they capture by reference, path here, lives in this coroutine's frame,
  // which stays until the await below has ended.
  auto task = std::visit(Overload{[&](FtpSession& ftp) { return ftp_list(ftp, path); },
                                  [&](SftpFileSession& sftp) { return sftp_list(sftp.sftp, path); }},
                         session.impl);
  auto r = co_await std::move(task);
  co_return r;
}

Task<Status> remote_mkdir(FileSession& session, std::string path) {
  auto task = std::visit(Overload{[&](FtpSession& ftp) { return ftp_mkdir(ftp, path); },
                                  [&](SftpFileSession& sftp) { return sftp.sftp->mkdir(path); }},
                         session.impl);
  auto r = co_await std::move(task);
  co_return r;
}

Task<Status> remote_rename(FileSession& session, std::string from, std::string to) {
  SK_CO_TRY_VOID(refuse_root_path(from));
  auto task = std::visit(Overload{[&](FtpSession& ftp) { return ftp_rename(ftp, from, to); },
                                  [&](SftpFileSession& sftp) { return sftp.sftp->rename(from, to); }},
                         session.impl);
  auto r = co_await std::move(task);
  co_return r;
}

Task<Status> remote_delete(FileSession& session, std::string path) {
  SK_CO_TRY_VOID(refuse_root_path(path));
  auto task = std::visit(Overload{[&](FtpSession& ftp) { return ftp_delete(ftp, path); },
                                  [&](SftpFileSession& sftp) { return sftp_remove_tree(sftp.sftp, path); }},
                         session.impl);
  auto r = co_await std::move(task);
  co_return r;
}

Task<Result<uint64_t>> remote_download(FileSession& session, std::string remote, std::string local,
                                       PageChannelPtr progress) {
  // The target is this download's alone from now until it has ended, its retry included.
  std::string side = side_file_path(local);
  auto claim = co_await claim_download_target(local, side);
  if (!claim) co_return fail(claim.error());
  auto task =
      std::visit(Overload{[&](FtpSession& ftp) { return ftp_fetch(ftp, remote, local, progress); },
                          [&](SftpFileSession& sftp) { return sftp_fetch(sftp.sftp, remote, local, progress); }},
                 session.impl);
  auto r = co_await std::move(task);
  co_return r;
}

Task<Result<std::string>> remote_upload(FileSession& session, std::string local, std::string remote_dir,
                                        PageChannelPtr progress) {
  // For local "C:\docs\b.txt" and remote_dir "/srv" the name is "b.txt" and remote becomes
  // "/srv/b.txt"; a path without a usable name ends here.
  SK_CO_TRY(name, local_file_name(local));
  std::string remote = join_remote_path(remote_dir, name);
  auto task =
      std::visit(Overload{[&](FtpSession& ftp) { return ftp_store(ftp, local, remote, progress); },
                          [&](SftpFileSession& sftp) { return sftp_store(sftp.sftp, local, remote, progress); }},
                 session.impl);
  auto r = co_await std::move(task);
  if (!r) co_return fail(r.error());
  co_return remote;
}

}  // namespace sk
