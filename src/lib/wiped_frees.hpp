// What the libraries leave behind of a secret they were handed: memory they free without wiping it,
// and the stack their calls ran on.
// - The crypto library allocates through functions of ours, set at start-up before its first
//   allocation: everything it frees or moves is wiped first (the keys it decodes, the passphrases it
//   caches, the plaintext of what it decrypts, its TLS records).
// - The SSH library frees with the C allocator what its key reader decoded (the file's text, the
//   decrypted private section) without wiping it: on the thread that reads a key, every free and move
//   of the C allocator is wiped while a WipedFrees lasts there.
// - A call's frames stay on its thread's stack after it returned: wipe_stack() overwrites them.
#pragma once

#include <cstddef>

namespace sk {

// Sets the crypto library's allocator to one that wipes what it frees; false when the library had
// allocated already (then it keeps its own). Called once, first thing at start-up.
bool wipe_crypto_frees();
// Whether the crypto library allocates through the wiping functions.
bool crypto_frees_wiped();

// While one lasts on a thread, what the C allocator frees or moves on that thread is wiped first
// (nothing in builds under a sanitizer, whose allocator takes the place of the C allocator's).
class WipedFrees {
 public:
  WipedFrees();
  ~WipedFrees();
  WipedFrees(const WipedFrees&) = delete;
  WipedFrees& operator=(const WipedFrees&) = delete;
};

// Overwrites `bytes` of the calling thread's stack below the caller's frame, where the calls it made
// before left their locals (a library's buffers of a passphrase or of a key's text among them).
void wipe_stack(size_t bytes);

// How much stack a key's reading takes, the libraries' decoders included (measured for OpenSSH,
// PKCS#8, PKCS#1 and PuTTY keys with passphrases: under 8 KiB), with room to spare.
inline constexpr size_t kKeyReadingStackBytes = 64 * 1024;

}  // namespace sk
