// What an SFTP server cannot make the program do without end: listings and tree walks that never
// finish (while slow ones that keep moving are never cut), replies to requests never made, local
// sources that never end or never open, a channel open that is never answered; and what a server's
// failure halfway through a file leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "files/sftp/operations.hpp"
#include "lib/limits.hpp"
#include "tests/files/sftp_fixture.hpp"
#include "tests/fixtures/flood_sshd.hpp"
#include "tests/fixtures/net.hpp"
#include "tests/support/openings_left.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class SftpBounds : public SftpTest {
 protected:
  CmdResult connect_files(const std::string& id, SftpServer& server) {
    return invoke("files_connect", {{"sessionId", id}, {"connection", server.connection()}});
  }
  // The command run on a thread of its own, so that a test can see it hang instead of hanging.
  std::future<CmdResult> start(std::string cmd, Json args) {
    return std::async(std::launch::async, [this, cmd = std::move(cmd), args = std::move(args)] {
      return cmd == "sftp_upload" ? transfer(cmd, args) : invoke(cmd, args);
    });
  }
  // The answer of a started command within `limit`; else a failure, and the session is closed so
  // that the command ends before the test does.
  std::string answer_within(std::future<CmdResult>& f, std::chrono::seconds limit, const std::string& session) {
    if (f.wait_for(limit) == std::future_status::ready) return error_of(f.get());
    ADD_FAILURE() << "no answer in " << limit.count() << " s";
    invoke("files_disconnect", {{"sessionId", session}});
    f.wait();
    return "<no answer>";
  }
};

// The peak resident memory of this process (the program runs in it), from /proc.
uint64_t peak_rss_bytes() {
  std::string status = read_text("/proc/self/status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

TEST_F(SftpBounds, ListingsThatNeverEndAreCutOff) {
  struct Case {
    std::string what;
    Json config;
    std::string want;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"many short names", {{"endless_readdir", {{"batch", 10000}, {"name_len", 1}}}},
            "SFTP: a pasta tem itens demais para listar"},
           {"long names", {{"endless_readdir", {{"batch", 1000}, {"name_len", 255}}}},
            "SFTP: a listagem da pasta é grande demais"},
           {"empty batches", {{"empty_readdir", true}}, "SFTP: o servidor não termina a listagem da pasta"},
       }) {
    SCOPED_TRACE(c.what);
    fs::path d = dir("srv-" + std::to_string(++n));
    Json config = c.config;
    config["dirs"] = {{"/d", Json::array()}};
    SftpServer server(d, fake_sftp_subsystem(d, config));
    ASSERT_TRUE(connect_files("s", server));
    auto listed = start("sftp_list", {{"sessionId", "s"}, {"path", "/d"}});
    EXPECT_EQ(answer_within(listed, std::chrono::seconds(90), "s"), c.want);
    // The folder was closed after the last batch.
    EXPECT_TRUE(eventually([&] { return server.requests().back() == "CLOSE /d"; }, std::chrono::seconds(10)));
    ASSERT_TRUE(invoke("files_disconnect", {{"sessionId", "s"}}));
  }
  // What the cut-off listings held at most (about 300 MB of names each), far from unbounded.
  EXPECT_LT(peak_rss_bytes(), uint64_t(2) << 30);
}

// A folder's path from the server is bounded where REALPATH reads it, and a listing counts it once more
// for each of its entries: a long path times many short names never fills the memory.
TEST_F(SftpBounds, AServersFolderPathIsBoundedAndCountedWithEveryEntry) {
  const std::string longest = "/" + std::string(limits::kServerFolderPathBytes - 1, 'p');
  const std::string too_long = "SFTP: o caminho de pasta do servidor passou de 16 KiB";
  struct Case {
    std::string what, home, home_answer, listing_error;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"a longer path", longest + "p", too_long, too_long},
           // 17,000 entries in one reply of 1 MB, each of which would keep the 16 KiB path.
           {"the longest path", longest, longest, "SFTP: a listagem da pasta é grande demais"},
       }) {
    SCOPED_TRACE(c.what);
    fs::path d = dir("srv-" + std::to_string(++n));
    SftpServer server(d, fake_sftp_subsystem(d, Json{{"home", c.home}, {"generated_dirs", {{c.home, 17000}}}}));
    ASSERT_TRUE(connect_files("s", server));
    auto home = invoke("sftp_home", {{"sessionId", "s"}});
    EXPECT_EQ(home ? home->get<std::string>() : home.error(), c.home_answer);
    auto listed = invoke("sftp_list", {{"sessionId", "s"}, {"path", "."}});
    EXPECT_EQ(listed ? "<ok>" : listed.error(), c.listing_error);
    ASSERT_TRUE(invoke("files_disconnect", {{"sessionId", "s"}}));
  }
}

TEST_F(SftpBounds, DeleteOfATreeWithoutEndStopsAtItsDepth) {
  // Every folder holds one folder: the walk goes down to its depth limit, removes nothing, and says so.
  SftpServer server(dir("srv"), fake_sftp_subsystem(dir("srv"), Json{{"endless_tree", true}}));
  ASSERT_TRUE(connect_files("s", server));
  auto deleted = start("sftp_delete", {{"sessionId", "s"}, {"paths", {"/t"}}});
  EXPECT_EQ(answer_within(deleted, std::chrono::seconds(90), "s"), "SFTP: a árvore de pastas é profunda demais para apagar");
  auto sent = server.requests();
  // The given folder and the 1024 levels below it were read; nothing was removed.
  EXPECT_EQ(count_of(sent, "OPENDIR "), 1025u);
  EXPECT_EQ(count_of(sent, "RMDIR "), 0u);
  EXPECT_EQ(count_of(sent, "REMOVE "), 0u);
  std::string deepest = "OPENDIR /t";
  for (int i = 0; i < 1024; ++i) deepest += "/d";
  EXPECT_EQ(count_of(sent, deepest), 1u);
}

TEST_F(SftpBounds, ListingsAndDeletesFailOnlyWhenTheServerStandsStill) {
  // One entry per READDIR and every reply 0.1 s late: each walk takes several request time-outs, but
  // never waits one out. A server that stops answering half way fails the walk at its time-out.
  const SftpOptions opts{.request_timeout = std::chrono::milliseconds(1000)};
  const std::string silent = "SFTP: o servidor não respondeu a tempo";
  struct Case {
    std::string what;
    std::optional<int> silent_after;  // requests answered before the server stalls
    bool remove;                      // the delete of the folder, else its listing
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"slow listing", std::nullopt, false},
           {"slow delete", std::nullopt, true},
           {"stalled listing", 12, false},
           {"stalled delete", 40, true},
       }) {
    SCOPED_TRACE(c.what);
    fs::path d = dir("srv-" + std::to_string(++n));
    Json config{{"generated_dirs", {{"/d", 30}}}, {"readdir_batch", 1}, {"reply_delay", 0.1}};
    if (c.silent_after) config["silent_after"] = *c.silent_after;
    SftpServer server(d, fake_sftp_subsystem(d, config));
    auto s = server.open(opts);
    if (c.remove) {
      auto removed = run(sftp_remove_tree(s, "/d"));
      EXPECT_EQ(removed ? "" : removed.error().display(), c.silent_after ? silent : "");
      if (!c.silent_after) {
        EXPECT_EQ(count_of(server.requests(), "REMOVE /d/arquivo-"), 30u);
        EXPECT_EQ(server.requests().back(), "RMDIR /d");
      }
    } else {
      auto listed = run(sftp_list(s, "/d"));
      EXPECT_EQ(listed ? "" : listed.error().display(), c.silent_after ? silent : "");
      if (listed) {
        EXPECT_EQ(listed->entries.size(), 30u);
      }
    }
  }
}

// Thirty requests sent at once to a server that answers them one after the other, 0.1 s apart: the
// last answer comes three request time-outs after the requests went out, but every answer before it
// shows that the server is moving, so none of those still waiting times out.
TEST_F(SftpBounds, RequestsInFlightWaitWhileTheServerAnswersOthers) {
  SftpServer server(dir("srv"), fake_sftp_subsystem(dir("srv"), Json{{"reply_delay", 0.1}}));
  auto s = server.open(SftpOptions{.request_timeout = std::chrono::milliseconds(1000)});
  std::vector<std::future<Result<std::string>>> waiting;
  for (int i = 0; i < 30; ++i) waiting.push_back(start_task(s->realpath("/d/" + std::to_string(i))));
  std::vector<std::string> answers, names;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(waiting[size_t(i)].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
    auto r = waiting[size_t(i)].get();
    answers.push_back(r ? *r : r.error().display());
    names.push_back("/d/" + std::to_string(i));
  }
  EXPECT_EQ(answers, names);
}

TEST_F(SftpBounds, RepliesToNoRequestDoNotKeepOneWaiting) {
  // A server that answers nothing, and every half second sends a status for an id never used.
  SftpServer server(dir("srv"), fake_sftp_subsystem(dir("srv"), Json{{"stray_status_every", 0.5}}));
  auto s = server.open(SftpOptions{.request_timeout = std::chrono::milliseconds(3000)});
  auto waiting = start_task(s->realpath("/d"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the request never timed out";
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SFTP: o servidor não respondeu a tempo");
}

TEST_F(SftpBounds, UploadSourcesThatAreNotRegularFilesAreRefusedAtOnce) {
  SftpServer server(dir("srv"));
  ASSERT_TRUE(connect_files("s", server));
  fs::create_directories(dir("destino"));
  fs::path fifo = dir("fila");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    std::string local, want;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "Erro de E/S: não é um arquivo comum"},
      {fifo.string(), "Erro de E/S: não é um arquivo comum"},  // no writer ever comes
      {dir("destino").string(), "Erro de E/S: Is a directory (os error 21)"},
  };
  // Nine at once on the FIFO as well: none of them may hold a thread of the shared pool.
  std::vector<std::future<CmdResult>> running;
  for (const Case& c : cases)
    running.push_back(start("sftp_upload", {{"sessionId", "s"}, {"local", c.local}, {"remoteDir", dir("destino").string()}}));
  for (int i = 0; i < 8; ++i)
    running.push_back(start("sftp_upload", {{"sessionId", "s"}, {"local", fifo.string()}, {"remoteDir", dir("destino").string()}}));
  bool all_ended = true;
  for (size_t i = 0; i < running.size(); ++i) {
    bool ended = running[i].wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    all_ended = all_ended && ended;
    if (!ended) continue;
    EXPECT_EQ(error_of(running[i].get()), (i < cases.size() ? cases[i] : cases[1]).want) << i;
  }
  // Commands that need the pool are answered meanwhile.
  auto other = start("files_connect", {{"sessionId", "s2"}, {"connection", server.connection()}});
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "files_connect went unanswered";
  if (!all_ended) {
    ADD_FAILURE() << "an upload of a source without end never answered";
    // Let the stuck ones end: a writer for the FIFO, and the session closed under /dev/zero.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    invoke("files_disconnect", {{"sessionId", "s"}});
    for (auto& f : running) f.wait();
  }
  EXPECT_TRUE(fs::is_empty(dir("destino")));
}

TEST_F(SftpBounds, DisconnectEndsAConnectWhoseChannelNeverOpens) {
  std::optional<FloodSshd> stalling;
  stalling.emplace(dir("stall"), FloodSshd::Options{.mode = "stall-open", .password = "s3nha"});
  FloodSshd& server = *stalling;
  Json connection{{"id", "stall"},
                  {"protocol", "sftp"},
                  {"ssh",
                   {{"host", "127.0.0.1"},
                    {"port", server.port()},
                    {"username", "root"},
                    {"auth", {{"method", "password"}}}}}};
  size_t threads_before = own_thread_count();
  auto connecting =
      start("files_connect", {{"sessionId", "s"}, {"connection", connection}, {"secret", {{"password", "s3nha"}}}});
  ASSERT_TRUE(server.wait_stalled(std::chrono::seconds(30)));
  ASSERT_TRUE(invoke("files_disconnect", {{"sessionId", "s"}}));
  if (connecting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "files_disconnect did not end the connect";
    stalling.reset();  // the connection ends with the server
    connecting.wait();
    return;
  }
  EXPECT_EQ(error_of(connecting.get()), "conexão cancelada");
  EXPECT_EQ(error_of(invoke("sftp_home", {{"sessionId", "s"}})), "sessão não encontrada ou já encerrada");
  // The connection's socket is closed and its thread has ended.
  EXPECT_TRUE(eventually([&] { return own_connections_to(server.port()) == 0; }, std::chrono::seconds(10)))
      << own_connections_to(server.port()) << " sockets still connected to the server";
  EXPECT_TRUE(eventually([&] { return own_thread_count() <= threads_before; }, std::chrono::seconds(10)))
      << own_thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(openings_end()) << openings_left();

  // Left alone, the connect ends at the request time-out, and its socket is closed with it.
  auto left = start("files_connect", {{"sessionId", "t"}, {"connection", connection}, {"secret", {{"password", "s3nha"}}}});
  EXPECT_EQ(answer_within(left, std::chrono::seconds(90), "t"), "o servidor não aceitou SFTP: o servidor não respondeu a tempo");
  EXPECT_TRUE(eventually([&] { return own_connections_to(server.port()) == 0; }, std::chrono::seconds(10)))
      << own_connections_to(server.port()) << " sockets still connected to the server";
}

TEST_F(SftpBounds, RepliesAnsweredNewestFirstReachTheirOwnRequests) {
  // The server holds its replies until 16 are waiting and sends them newest first.
  constexpr int kFiles = 32;
  Json files = Json::object();
  for (int i = 0; i < kFiles; ++i) files["/f" + std::to_string(i)] = i;
  SftpServer server(dir("srv"), fake_sftp_subsystem(dir("srv"), Json{{"files", files}, {"reverse_batch", 16}}));
  auto s = server.open();
  auto go = [](std::shared_ptr<SftpSession> s) -> Task<std::vector<int64_t>> {
    std::vector<SftpTicket> tickets;
    for (int i = 0; i < kFiles; ++i) {
      sftp::PacketWriter w(sftp::FXP_STAT);
      w.string("/f" + std::to_string(i));
      tickets.push_back(s->send(std::move(w)));
    }
    std::vector<int64_t> sizes(kFiles, -1);
    for (int i = 0; i < kFiles; ++i) {
      auto a = sftp_expect_attrs(co_await SftpSession::reply(tickets[size_t(i)]));
      if (a && a->size) sizes[size_t(i)] = int64_t(*a->size);
    }
    co_return sizes;
  };
  auto sizes = run(go(s));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(sizes[size_t(i)], i) << "/f" << i;
}
