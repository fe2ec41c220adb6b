// The SFTP client against OpenSSH's sftp-server (and our scripted server where a real one cannot
// misbehave on purpose): replies matched to requests, status texts, the request time-out, the
// refusal texts of sftp_open, and pipelined reads and writes.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <random>
#include <set>

#include "files/sftp/file.hpp"
#include "ssh/terminal.hpp"
#include "state/app_state.hpp"
#include "tests/files/sftp_fixture.hpp"
#include "tests/fixtures/terminal.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Folds success and failure into one string, so a single EXPECT_EQ checks both that a call ended
// as wanted and the exact text shown for its error.
std::string outcome(const Status& s) { return s ? "ok" : s.error().display(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// The same seed gives the same bytes on every run, as the sequence of mt19937 is fixed by the
// standard; each byte is the low eight bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// Contents are compared by digest, so a mismatch prints two short hex strings and not megabytes of
// data.
std::string sha256(std::span<const uint8_t> bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), d);
  return hex_of(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The session, path and data come by value: the coroutine's frame then owns them across every
// co_await, whatever the caller does with its own copies.
Task<Status> upload(std::shared_ptr<SftpSession> s, std::string path, std::vector<uint8_t> data) {
  auto h = co_await s->open(path, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_TRUNC);
  if (!h) co_return fail(h.error());
  SftpFileWriter w(s, *h);
  // In pieces of the transfer buffer's size, as a copy loop hands them over.
  for (size_t pos = 0; pos < data.size(); pos += 131072) {
    // The last piece may be shorter: 10 MiB + 7 bytes makes 80 full pieces and one of 7. Empty
    // data skips the loop, and the open alone creates the file.
    size_t n = std::min<size_t>(131072, data.size() - pos);
    auto ok = co_await w.write(std::span<const uint8_t>(data).subspan(pos, n));
    if (!ok) co_return ok;
  }
  // Must come before the close, while the handle is still valid for writes; an error that shows up
  // only here becomes the result of the upload.
  auto flushed = co_await w.flush();
  if (!flushed) co_return flushed;
  auto closed = co_await s->close_handle(*h);
  co_return closed;
}

// `size` is only a hint for the reader. With or without it the loop ends at the first read that
// yields zero bytes, never by counting up to the hint.
Task<Result<std::vector<uint8_t>>> download(std::shared_ptr<SftpSession> s, std::string path,
                                            std::optional<uint64_t> size) {
  auto h = co_await s->open(path, sftp::FXF_READ);
  if (!h) co_return fail(h.error());
  std::vector<uint8_t> all, buf(131072);
  {
    // The inner scope destroys the reader before the close of its handle is sent below.
    SftpFileReader r(s, *h, size);
    for (;;) {
      auto got = co_await r.read(buf);
      if (!got) co_return fail(got.error());
      if (*got == 0) break;
      // Only the first *got bytes belong to this read; the rest of the reused buffer may hold
      // bytes of an earlier one.
      all.insert(all.end(), buf.begin(), buf.begin() + long(*got));
    }
  }
  // The outcome of this close is not looked at, since the contents have already been read in full.
  s->close_handle_nowait(*h);
  co_return all;
}

class SftpClient : public SftpTest {};

}  // namespace

TEST_F(SftpClient, RequestsAndStatusTextsAgainstOpenSsh) {
  SftpServer server(dir("requests"));
  fs::path root = server.dir() / "tree";
  fs::create_directories(root / "sub");
  write_text(root / "five.txt", "12345");
  fs::create_symlink("sub", root / "link");
  auto s = server.open();

  auto home = run(s->realpath("."));
  ASSERT_TRUE(home) << home.error().display();
  // The server resolves "." against the folder it starts in, so this holds only where that is
  // /root.
  EXPECT_EQ(*home, "/root");
  EXPECT_EQ(*run(s->realpath(root.string() + "/sub/..")), root.string());
  EXPECT_EQ(run(s->stat((root / "five.txt").string()))->size, 5u);
  // stat follows the link to the folder "sub", while lstat below describes the link itself. The
  // mask keeps the file type bits of the permissions and drops the access bits.
  EXPECT_TRUE(run(s->stat((root / "link").string()))->is_dir());
  EXPECT_EQ(*run(s->lstat((root / "link").string()))->permissions & sftp::kTypeMask, sftp::kTypeLink);

  auto listing = run(s->read_dir(root.string()));
  ASSERT_TRUE(listing) << listing.error().display();
  std::set<std::string> names;
  for (auto& e : *listing) names.insert(e.name);
  // A set, because the server may list entries in any order. "." and ".." are expected too:
  // read_dir passes them on.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "five.txt", "link", "sub"}));

  EXPECT_EQ(outcome(run(s->mkdir((root / "novo").string()))), "ok");
  EXPECT_EQ(outcome(run(s->rename((root / "novo").string(), (root / "velho").string()))), "ok");
  EXPECT_TRUE(fs::is_directory(root / "velho"));
  EXPECT_EQ(outcome(run(s->rmdir((root / "velho").string()))), "ok");
  EXPECT_EQ(outcome(run(s->remove((root / "five.txt").string()))), "ok");
  EXPECT_FALSE(fs::exists(root / "five.txt"));

  // Failures carry the server's status text.
  struct Case {
    std::string what, got, want;
  };
  std::string missing = (root / "nada").string();
  // The calls run while the table is being built, before the first comparison. The last two rely
  // on what the steps above left: "sub" still exists, and it and "link" keep the root from being
  // empty. Both give the protocol's general failure text.
  for (const Case& c : std::vector<Case>{
           {"stat", outcome(run(s->stat(missing))), "SFTP: No such file"},
           {"open", outcome(run(s->open(missing, sftp::FXF_READ))), "SFTP: No such file"},
           {"opendir", outcome(run(s->read_dir(missing))), "SFTP: No such file"},
           {"remove", outcome(run(s->remove(missing))), "SFTP: No such file"},
           {"mkdir over a folder", outcome(run(s->mkdir((root / "sub").string()))), "SFTP: Failure"},
           {"rmdir of a folder with content", outcome(run(s->rmdir(root.string()))), "SFTP: Failure"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

TEST_F(SftpClient, EveryReplyReachesItsOwnRequest) {
  SftpServer server(dir("ids"));
  fs::path root = server.dir() / "sizes";
  fs::create_directories(root);
  constexpr int kFiles = 300;
  // File number i holds i bytes, so the size in a reply tells which request it answers.
  for (int i = 0; i < kFiles; ++i) write_text(root / std::to_string(i), std::string(size_t(i), 'x'));
  auto s = server.open();
  // All requests go out before any reply is read; the replies are then taken in reverse order.
  auto go = [](std::shared_ptr<SftpSession> s, fs::path root) -> Task<std::vector<int64_t>> {
    std::vector<SftpTicket> tickets;
    for (int i = 0; i < kFiles; ++i) {
      // The packet is built without a request id; the ticket that send returns is what ties the
      // reply to it.
      sftp::PacketWriter w(sftp::FXP_STAT);
      w.string((root / std::to_string(i)).string());
      tickets.push_back(s->send(std::move(w)));
    }
    // -1 marks a reply that failed or had no size. Zero would not do, as file 0 really is empty.
    std::vector<int64_t> sizes(kFiles, -1);
    // Awaiting number 299 first means that replies to earlier requests may arrive before anyone
    // waits for them, and must be kept for their tickets.
    for (int i = kFiles - 1; i >= 0; --i) {
      auto r = co_await SftpSession::reply(tickets[size_t(i)]);
      auto a = sftp_expect_attrs(r);
      if (a && a->size) sizes[size_t(i)] = int64_t(*a->size);
    }
    co_return sizes;
  };
  auto sizes = run(go(s, root));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(sizes[size_t(i)], i);
}

TEST_F(SftpClient, PipelinedRoundTripAtChunkBoundaries) {
  SftpServer server(dir("roundtrip"));
  auto s = server.open();
  // sftp-server states its limits: requests then carry 255 KiB each.
  ASSERT_EQ(s->read_chunk(), 255u * 1024);
  ASSERT_EQ(s->write_chunk(), 255u * 1024);
  const size_t c = s->read_chunk();
  // The sizes sit around one request's worth of data: nothing, one byte, one short of a chunk,
  // exactly one, and one byte into a second. The last is 40 full chunks of 261120 bytes plus
  // 40967.
  for (size_t size : {size_t(0), size_t(1), c - 1, c, c + 1, size_t(10u << 20) + 7}) {
    SCOPED_TRACE(size);
    auto data = random_bytes(size, uint32_t(size));
    std::string path = (server.dir() / ("file-" + std::to_string(size))).string();
    ASSERT_EQ(outcome(run(upload(s, path, data))), "ok");
    EXPECT_EQ(fs::file_size(path), size);
    // With the size known, and without it (the reader then keeps its whole window busy).
    for (std::optional<uint64_t> hint : {std::optional<uint64_t>(size), std::optional<uint64_t>()}) {
      auto back = run(download(s, path, hint));
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back->size(), size);
      EXPECT_EQ(sha256(*back), sha256(data));
    }
  }
}

TEST_F(SftpClient, ServerThatAnswersReadsOnlyInBatchesIsServed) {
  // The server answers READ requests only when sixteen are waiting: a client that waits for each
  // reply before the next request would time out here.
  constexpr uint64_t kSize = 3u << 20;
  Json config{{"files", {{"/big", kSize}}}, {"read_batch", 16}};
  SftpServer server(dir("batches"), fake_sftp_subsystem(dir("batches"), config));
  // The short time-out turns a client that never gets sixteen requests out into a failure after
  // three seconds.
  auto s = server.open(SftpOptions{.request_timeout = std::chrono::milliseconds(3000)});
  for (std::optional<uint64_t> hint : {std::optional<uint64_t>(kSize), std::optional<uint64_t>()}) {
    auto got = run(download(s, "/big", hint));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), kSize);
    bool same = true;
    // The pattern repeats every 251 bytes, which divides no power of two, so misplaced pieces
    // show: bytes 131072 apart differ by 50 modulo 251.
    for (size_t i = 0; i < got->size() && same; ++i) same = (*got)[i] == uint8_t(i % 251);
    EXPECT_TRUE(same);
  }
}

TEST_F(SftpClient, ShortReadsAreFilledInBeforeWhatFollows) {
  // Every READ is answered with at most 1000 bytes: the rest of each piece must be asked for again
  // and come before the pieces already in flight behind it.
  constexpr uint64_t kSize = 300000;
  // At 1000 bytes a reply, the file takes at least 300 replies, so nearly every piece has gaps to
  // fill in.
  Json config{{"files", {{"/f", kSize}}}, {"short_reads", 1000}};
  SftpServer server(dir("short"), fake_sftp_subsystem(dir("short"), config));
  auto s = server.open();
  for (std::optional<uint64_t> hint : {std::optional<uint64_t>(kSize), std::optional<uint64_t>()}) {
    auto got = run(download(s, "/f", hint));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), kSize);
    size_t wrong = 0;
    // Counts every wrong byte and does not stop at the first, so a failure shows how much was out
    // of place.
    for (size_t i = 0; i < got->size(); ++i) wrong += (*got)[i] != uint8_t(i % 251);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(SftpClient, StalledServerTimesOutItsOwnRequestWhileTheTerminalEchoes) {
  SftpServer server(dir("stall"));
  fs::path root = server.dir() / "files";
  fs::create_directories(root);
  write_text(root / "one", "1");
  write_text(root / "two", "22");

  // A terminal session, then SFTP on its connection.
  uint32_t k = 4001;
  std::string id = "stall-terminal";
  Json args{{"sessionId", id}, {"connection", server.connection()}, {"cols", 80}, {"rows", 24}};
  ASSERT_TRUE(succeeded(invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}})));
  auto events = sh().channel(k);
  auto output = terminal_output;
  auto type = [&](const std::string& line) {
    return bool(invoke("ssh_write", {{"sessionId", id}, {"data", terminal_input(line)}}));
  };
  // The terminal also echoes the typed line, but that has "PRONTO$((1))". "PRONTO1" appears only
  // once the shell has evaluated it.
  ASSERT_TRUE(type("echo PRONTO$((1))\n"));
  ASSERT_TRUE(events->wait_for([&](const auto& m) { return output(m).find("PRONTO1") != std::string::npos; },
                               std::chrono::seconds(60)));
  // SFTP gets the terminal's own SshClient, not a second connection; otherwise the echo below
  // would prove nothing about sharing.
  std::shared_ptr<SshClient> client = app_state().terminal_sessions.find(id)->ssh;
  auto opened = run(sftp_open(client, SftpOptions{.request_timeout = std::chrono::milliseconds(5000)}));
  ASSERT_TRUE(opened) << opened.error().display();
  auto s = *opened;
  // Shows that the session answers before the stop, so the later time-out comes from the stopped
  // process.
  ASSERT_EQ(run(s->stat((root / "one").string()))->size, 1u);

  auto pids = server.subsystem_pids("sftp-server");
  // Exactly one process must match, or the signal could stop an sftp-server other than the one
  // serving this session.
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGSTOP);
  // Runs in the background and returns a future, leaving this thread free to use the terminal.
  auto stalled = start_task(s->stat((root / "one").string()));

  // Meanwhile the terminal on the same connection goes on.
  ASSERT_TRUE(type("echo VIVO$((20+3))\n"));
  EXPECT_TRUE(events->wait_for([&](const auto& m) { return output(m).find("VIVO23") != std::string::npos; },
                               std::chrono::seconds(10)));
  // A look without waiting: the stat must still be pending, which shows that the echo came during
  // the stall and not after the five-second limit.
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  EXPECT_EQ(outcome(stalled.get()), "SFTP: o servidor não respondeu a tempo");
  ::kill(pids[0], SIGCONT);
  // The late answer to the stat of "one" must not be taken for the next request.
  EXPECT_EQ(run(s->stat((root / "two").string()))->size, 2u);
  EXPECT_EQ(run(s->stat((root / "one").string()))->size, 1u);

  ASSERT_TRUE(succeeded(invoke("ssh_close", {{"sessionId", id}})));
  EXPECT_TRUE(events->wait_for([](const auto& m) { return !m.empty() && m.back()["type"] == "closed"; }));
}

TEST_F(SftpClient, ServersThatDoNotTakeSftp) {
  struct Case {
    std::string name, subsystem, want;
  };
  // "ends" exits without sending a byte. The first four bytes of "talks", "not ", read as a packet
  // length of 0x6e6f7420, far too large. "silent" outlasts the one-second time-out used below.
  for (const Case& c : std::vector<Case>{
           {"none", "", "o servidor não aceitou SFTP: Channel request subsystem failed"},
           {"ends", "/bin/true", "o servidor não aceitou SFTP: o servidor encerrou a sessão"},
           {"talks", "/bin/echo not an sftp server", "o servidor não aceitou SFTP: resposta malformada do servidor"},
           {"silent", "/bin/sleep 30", "o servidor não aceitou SFTP: o servidor não respondeu a tempo"},
       }) {
    SCOPED_TRACE(c.name);
    SftpServer server(dir("refuse-" + c.name), c.subsystem);
    auto client = server.connect();
    auto r = run(sftp_open(client, SftpOptions{.request_timeout = std::chrono::milliseconds(1000)}));
    EXPECT_EQ(outcome(r), c.want);
    // The connection itself is unharmed.
    EXPECT_FALSE(client->is_closed());
    // Whether this second channel opens depends on the case, so its outcome is only printed; what
    // counts is that the attempt leaves the connection open.
    auto again = run(SshStream::open_subsystem(client, "sftp"));
    EXPECT_FALSE(client->is_closed()) << outcome(again);
  }
}

TEST_F(SftpClient, StatusTextThatIsNotUtf8) {
  // The text goes as hex because JSON strings are Unicode and cannot carry a lone 0xff byte.
  SftpServer server(dir("badtext"),
                    fake_sftp_subsystem(dir("badtext"), Json{{"status_hex", hex_of("sem \xff arquivo")}}));
  auto s = server.open();
  // 0xff is never valid in UTF-8, so it alone becomes U+FFFD (EF BF BD) and the text around it
  // stays.
  EXPECT_EQ(outcome(run(s->stat("/nada"))), "SFTP: sem \xEF\xBF\xBD arquivo");
}

TEST_F(SftpClient, ClosedSessionFailsItsRequests) {
  SftpServer server(dir("closed"));
  auto s = server.open();
  s->close();
  EXPECT_TRUE(s->is_closed());
  // The request must fail by itself with this text; waiting for a reply on a closed session would
  // leave the test hanging.
  EXPECT_EQ(outcome(run(s->realpath("."))), "SFTP: a sessão foi encerrada");
}
