// Every limit the core puts on input from outside the process (the page, files, peers), in one place,
// so that a writer and the reader of the same data agree and a reviewer finds them all together.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sk::limits {

// Arrays and objects nested inside each other in any JSON the core reads or writes: files and bridge
// messages alike (the outermost value counts as one level).
inline constexpr size_t kJsonDepth = 127;

// One message from the page. Checked before any of it is parsed; the devhost's WebSocket refuses a
// bigger frame before it is gathered.
inline constexpr size_t kBridgeMessageBytes = 64u * 1024 * 1024;

// Calls of one page (commands and shell operations) started and not yet answered: while this many
// run, the page's next messages wait unread (the answers of a page that does not read are bounded).
inline constexpr size_t kBridgeCallsInFlight = 32;
// Answers and events of one page not yet taken by it, in bytes: past this, its next messages wait
// unread until the page has taken enough.
inline constexpr size_t kBridgeAnswerBytesWaiting = 16u * 1024 * 1024;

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

}  // namespace sk::limits
