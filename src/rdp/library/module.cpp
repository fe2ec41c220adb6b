// The entry point of the protocol library's module (skarvel-rdp.so); everything else in it is hidden.
#include "rdp/library/freerdp_driver.hpp"
#include "rdp/library/ntlm_package.hpp"
#include "rdp/protocol_library.hpp"

namespace sk {
namespace {

// Holds no state, so one object can serve all sessions.
class FreerdpLibrary final : public RdpProtocolLibrary {
 public:
  std::unique_ptr<RdpLibraryDriver> make_driver(const RdpSessionParams& params, int fd, const std::string& client_address,
                                                RdpDisplay& display, std::string* error) override {
    return make_freerdp_driver(params, fd, client_address, display, error);
  }
  std::unique_ptr<AuthPackage> make_ntlm_package(const CredsspIdentity& id, std::string* error) override {
    // The qualifier is needed: the bare name would find this member function first.
    return sk::make_ntlm_package(id, error);
  }
};

}  // namespace
}  // namespace sk

extern "C" __attribute__((visibility("default"))) sk::RdpProtocolLibrary* skarvel_rdp_protocol_library(
    int interface_version) {
  // Checked before any object is handed out, since a caller built for another interface version
  // could misread its virtual functions.
  if (interface_version != sk::kRdpModuleInterfaceVersion) return nullptr;
  // Lives as long as the module; callers must not delete it.
  static sk::FreerdpLibrary library;
  return &library;
}
