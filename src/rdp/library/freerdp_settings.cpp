#include "rdp/library/freerdp_settings.hpp"

#include <algorithm>

#include <freerdp/freerdp.h>


namespace sk {

namespace {

struct BoolSetting {
  size_t id;
  BOOL value;
};
struct U32Setting {
  size_t id;
  UINT32 value;
};
struct TextSetting {
  size_t id;
  const char* value;
};

// Standard security only, shown the library as the layer it negotiated itself: the relay does TCP,
// X.224, TLS, CredSSP and the real standard security. No clipboard, sound or device redirection, no
// auto-reconnect or redirection (they cannot work over the socket pair), no auto-detect, heartbeat
// or multitransport.
constexpr BoolSetting kBoolSettings[] = {
    {FreeRDP_RdpSecurity, TRUE},
    {FreeRDP_TlsSecurity, FALSE},
    {FreeRDP_NlaSecurity, FALSE},
    {FreeRDP_ExtSecurity, FALSE},
    {FreeRDP_NegotiateSecurityLayer, TRUE},
    {FreeRDP_UseRdpSecurityLayer, TRUE},
    {FreeRDP_AudioPlayback, FALSE},
    {FreeRDP_RemoteConsoleAudio, FALSE},
    {FreeRDP_DisableWallpaper, FALSE},
    {FreeRDP_DisableFullWindowDrag, TRUE},
    {FreeRDP_DisableMenuAnims, TRUE},
    {FreeRDP_DisableThemes, FALSE},
    {FreeRDP_AllowFontSmoothing, TRUE},
    {FreeRDP_AllowDesktopComposition, FALSE},
    {FreeRDP_RemoteFxCodec, TRUE},
    {FreeRDP_AllowCacheWaitingList, TRUE},
    {FreeRDP_FastPathOutput, TRUE},
    {FreeRDP_FastPathInput, TRUE},
    {FreeRDP_SoftwareGdi, TRUE},
    {FreeRDP_SupportDisplayControl, TRUE},
    {FreeRDP_DynamicResolutionUpdate, TRUE},
    {FreeRDP_SupportDynamicChannels, TRUE},
    {FreeRDP_SupportGraphicsPipeline, FALSE},
    {FreeRDP_ExternalCertificateManagement, TRUE},
    {FreeRDP_IgnoreCertificate, TRUE},
    {FreeRDP_NetworkAutoDetect, FALSE},
    {FreeRDP_SupportHeartbeatPdu, FALSE},
    {FreeRDP_SupportMultitransport, FALSE},
    {FreeRDP_RedirectClipboard, FALSE},
    {FreeRDP_DeviceRedirection, FALSE},
    {FreeRDP_AutoReconnectionEnabled, FALSE},
    {FreeRDP_SupportMonitorLayoutPdu, FALSE},
    {FreeRDP_GrabKeyboard, FALSE},
};

constexpr U32Setting kU32Settings[] = {
    {FreeRDP_EncryptionMethods, ENCRYPTION_METHOD_40BIT | ENCRYPTION_METHOD_128BIT | ENCRYPTION_METHOD_56BIT},
    {FreeRDP_DesktopScaleFactor, 0},
    {FreeRDP_ColorDepth, 32},
    {FreeRDP_ClientBuild, 0},
    {FreeRDP_KeyboardType, 4},  // IBM enhanced (101- or 102-key)
    {FreeRDP_KeyboardSubType, 0},
    {FreeRDP_KeyboardFunctionKey, 12},
    {FreeRDP_OsMajorType, 1},         // Windows
    {FreeRDP_PerformanceFlags, 0x86},  // no full-window drag, no menu animations, font smoothing
    {FreeRDP_TcpAckTimeout, 140000},   // the default 9 s would break a key prompt that takes longer
    {FreeRDP_LoadBalanceInfo, 0},
};

constexpr TextSetting kTextSettings[] = {
    {FreeRDP_ServerHostname, "|relay"},  // "|" + anything: ServerPort is a descriptor
    {FreeRDP_ImeFileName, ""},
    {FreeRDP_ClientProductId, ""},
    {FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll"},
};

}  // namespace

void apply_freerdp_settings(rdpSettings* s, const RdpSessionParams& p, int fd, const std::string& client_address) {
  for (const auto& b : kBoolSettings) freerdp_settings_set_bool(s, b.id, b.value);
  for (const auto& u : kU32Settings) freerdp_settings_set_uint32(s, u.id, u.value);
  for (const auto& t : kTextSettings) freerdp_settings_set_string(s, t.id, t.value);

  freerdp_settings_set_uint32(s, FreeRDP_ServerPort, uint32_t(fd));
  freerdp_settings_set_string(s, FreeRDP_Username, p.username.c_str());
  freerdp_settings_set_string(s, FreeRDP_Password, p.password.c_str());
  freerdp_settings_set_string(s, FreeRDP_Domain, p.domain ? p.domain->c_str() : nullptr);
  freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, !p.password.empty());
  freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, std::max<uint32_t>(p.width, 200));
  freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, std::max<uint32_t>(p.height, 200));
  std::string name = p.client_name.empty() ? "Skarvel" : p.client_name;
  freerdp_settings_set_string(s, FreeRDP_ClientHostname, name.c_str());
  freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, p.keyboard_layout);
  if (!client_address.empty()) freerdp_settings_set_string(s, FreeRDP_ClientAddress, client_address.c_str());
}

}  // namespace sk
