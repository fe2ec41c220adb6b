// Every limit the core puts on input from outside the process (the page, files, peers), in one place,
// so that a writer and the reader of the same data agree and a reviewer finds them all together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sk::limits {

// Arrays and objects nested inside each other in any JSON the core reads or writes: files and bridge
// messages alike (the outermost value counts as one level).
inline constexpr size_t kJsonDepth = 127;

// One message from the page. Checked before any of it is parsed; the devhost's WebSocket refuses a
// bigger frame before it is gathered.
inline constexpr size_t kBridgeMessageBytes = 64u * 1024 * 1024;

// Long calls of one page (task commands, and shell operations not answered yet) started and not
// ended. Past this, a task command's start waits in the page's queue of parked calls; commands that
// answer at once (typing, resizing, the answer to a trust prompt) and shell operations never wait.
inline constexpr size_t kBridgeCallsInFlight = 32;
// Calls of long local work (the vault's key derivations, a child process) of one page running at
// once; more wait for their turn, never behind the calls that wait on a server.
inline constexpr size_t kBridgeLocalCallsInFlight = 2;
// Task calls of one page that wait on nothing that lasts (ending, stopping, locking, saving, loading
// the workspace) running at once: they never wait behind the two kinds above, only behind their own.
inline constexpr size_t kBridgeQuickCallsInFlight = 32;
// Task calls of one page on a disk the user picked (exports, imports, saved texts and pictures, image
// reads, import previews) running at once: they never wait behind the three kinds above, and stalled
// ones hold none of them.
inline constexpr size_t kBridgeUserDiskCallsInFlight = 8;
// Parked calls of one page in one lane (CallWait), by count and by the bytes of their messages (one
// message is always taken when none of its lane is parked): past either, a call of that lane is
// refused, and the page's other messages are read and run as ever.
inline constexpr size_t kBridgeParkedCalls = 256;
inline constexpr size_t kBridgeParkedBytes = 16u * 1024 * 1024;
// Answers and events of one page not yet taken by it, in bytes: past this, no parked call starts and
// the page's next messages wait unread until the page has taken enough.
inline constexpr size_t kBridgeAnswerBytesWaiting = 16u * 1024 * 1024;
// A name from outside (a command, an operation) quoted in an error text: longer ones are cut.
inline constexpr size_t kQuotedNameBytes = 80;
// A notice on standard error that comes again within this time of its last showing is counted, not
// written again; the count is written once the time has passed or another notice comes.
inline constexpr std::chrono::seconds kNoticeRepeatWindow{10};

// Page connections the devhost keeps open at once: a new page replaces the previous one.
inline constexpr size_t kDevhostPageConnections = 1;
// HTTP connections of the devhost (not yet a page's WebSocket) open at once: past this, the oldest
// is closed ("conexões HTTP demais abertas ao mesmo tempo; a mais antiga foi fechada").
inline constexpr size_t kDevhostHttpConnections = 64;
// Time for each HTTP request (the bridge's handshake too) to arrive whole, from the connection's
// start or the end of its previous answer ("pedido HTTP não chegou inteiro em N s; conexão fechada").
inline constexpr unsigned kDevhostRequestSeconds = 10;

// crash.log: when an entry would take it past this size, the older half of the entries is dropped.
inline constexpr uint64_t kCrashLogBytes = 1u * 1024 * 1024;

// Files the core reads, by kind: a file bigger than its kind's limit (or not a regular file) is
// refused before it is read.
inline constexpr uint64_t kVaultFileBytes = 16u * 1024 * 1024;
inline constexpr uint64_t kTrustStoreFileBytes = 16u * 1024 * 1024;
inline constexpr uint64_t kWorkspaceFileBytes = 64u * 1024 * 1024;  // workspace.json and its backup
inline constexpr uint64_t kExportFileBytes = 64u * 1024 * 1024;
inline constexpr uint64_t kImageFileBytes = 5u * 1024 * 1024;
inline constexpr uint64_t kKeyFileBytes = 1u * 1024 * 1024;  // private keys and certificates
// A local file to upload whose size reads 0 although it holds bytes (files of /proc and /sys, some
// FUSE files): it is read whole before it is sent, and one longer than this fails the upload.
inline constexpr uint64_t kUnsizedUploadBytes = 64u * 1024 * 1024;

// A folder's path as a server names it (FTP's PWD, SFTP's REALPATH): a few times any system's own
// limit on a path. A listing keeps it with every entry, so a longer one is refused where it is read
// ("o caminho de pasta do servidor passou de 16 KiB"), and the listings below count it with each entry.
inline constexpr size_t kServerFolderPathBytes = 16u * 1024;

// One SFTP folder listing (READDIR until the end): entries, the bytes of the replies that carried them,
// and replies in a row that bring no entry. A reply without entries counts as one entry. The bytes
// count the folder's path once more for every entry, as the listing keeps it with each. A folder of a
// million files (about 120 MB of replies from OpenSSH) lists well within each. Time is bounded per
// request (a server silent for the request time-out), never for the whole listing.
inline constexpr uint64_t kSftpListingEntries = 2'000'000;
inline constexpr uint64_t kSftpListingBytes = 256u * 1024 * 1024;
inline constexpr uint64_t kSftpListingEmptyReplies = 1000;

// The recursive delete of one SFTP folder tree: how deep it goes below the given folder and the
// entries of all its listings together. Like the listing, its time is bounded per request only: a
// hundred thousand removes at a long round trip take hours and keep moving.
inline constexpr size_t kRemoteTreeDepth = 1024;
inline constexpr uint64_t kRemoteTreeEntries = 10'000'000;

// A download may bring more than the size its server announced (a log written to while it is read),
// by a quarter of that size or by this many bytes, whichever is more; a server that sends beyond that
// ends the download with an error instead of filling the disk.
inline constexpr uint64_t kDownloadGrowthShare = 4;
inline constexpr uint64_t kDownloadGrowthBytes = 64u * 1024 * 1024;


// The SOCKS5 handshake of a dynamic tunnel's client (greeting and request): a client that has not
// named its destination by this time is closed; of the handshakes in progress on one tunnel at once,
// the oldest is closed to make room for a new one beyond this count.
inline constexpr std::chrono::seconds kSocksHandshakeTime{10};
inline constexpr size_t kSocksHandshakesPerTunnel = 64;

// One FTP listing (LIST or MLSD): its data connection's bytes and lines. The bytes count the folder's
// path once more for every line, as the listing keeps it with each entry. A folder of a million files
// takes about a quarter of either.
inline constexpr uint64_t kFtpListingBytes = 256u * 1024 * 1024;
inline constexpr size_t kFtpListingLines = 4'000'000;
// FTP time limits after the connect: a reply, from its command to its last line; a data connection
// that moves no byte. Nothing bounds a whole listing or transfer by its total time: work that keeps
// moving is never cut, and what it may take is bounded by its bytes and lines.
inline constexpr std::chrono::milliseconds kFtpReplyTime = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kFtpDataIdleTime = std::chrono::seconds(60);

}  // namespace sk::limits
