/*
 * Opens the module with dlopen, asks its entry function for the library object and reports each
 * failure as text. The function without arguments finds the file beside the running executable and
 * caches the result, while the one taking a path loads afresh on every call.
 */
#include "rdp/protocol_library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace sk {

tl::expected<RdpProtocolLibrary*, std::string> load_rdp_protocol_library_from(const std::string& path) {
  // Never unloaded: the library keeps threads and process-wide state of its own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message once read, so it is called a single time and the result kept.
    const char* why = ::dlerror();
    return tl::unexpected(std::string(why ? why : path));
  }
  auto entry = reinterpret_cast<RdpModuleEntry>(::dlsym(handle, kRdpModuleEntry));
  if (!entry) return tl::unexpected(path + ": " + kRdpModuleEntry + " não encontrado");
  RdpProtocolLibrary* library = entry(kRdpModuleInterfaceVersion);
  if (!library) return tl::unexpected(path + ": versão incompatível com o programa");
  return library;
}

tl::expected<RdpProtocolLibrary*, std::string> load_rdp_protocol_library() {
  static std::mutex mutex;
  static RdpProtocolLibrary* loaded = nullptr;
  // Held through the whole load, so concurrent first calls cannot both run the entry function.
  std::lock_guard lock(mutex);
  if (loaded) return loaded;
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected("/proc/self/exe: " + ec.message());
  auto r = load_rdp_protocol_library_from((program.parent_path() / kRdpModuleFile).string());
  if (r) loaded = *r;
  return r;
}

}  // namespace sk
