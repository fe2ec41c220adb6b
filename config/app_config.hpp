// The fixed description of the program given to the shell at start-up: identity, window "main",
// the shell operations that window may call, and the embedded interface files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sk {

// The interface's background (--bg of ui/style.css), read from there by the build.
extern const char* const kInterfaceBackground;

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Skarvel";
  int width = 1280, height = 800;
  int min_width = 800, min_height = 500;
  bool resizable = true, file_drop = false, zoom = false, private_browsing = false;
  // What the window and its view paint until the page does: the interface's background colour
  // ("#rrggbb", from its style sheet), so the first frame is not a light flash.
  std::string background = kInterfaceBackground;
};

struct EmbeddedAsset {
  std::string_view path;             // "/index.html"
  const unsigned char* data;         // Brotli stream
  size_t size;
  size_t original_size;
};

struct AppConfig {
  std::string product_name = "Skarvel";
  std::string version = "0.5.1";
  std::string identifier = "com.skarvel.app";
  std::string package_name = "velmora";
  std::string description = "Skarvel - gerenciador de conexões (SSH, RDP, FTP, web, WSL) multiplataforma";
  std::string scheme = "skarvel";          // origin skarvel://localhost
  WindowConfig window;
  std::vector<std::string> allowed_url_schemes = {"mailto:", "tel:", "http://", "https://"};
};

// The shell operations the interface in window "main" may call (clipboard text, message and file
// dialogs, opening addresses within the URL scope and revealing files, full screen).
const std::vector<std::string_view>& main_window_operations();
// Whether an address lies in the URL scope of opening with the system (mailto:, tel:, http://, https://).
bool url_in_open_scope(std::string_view url);

// Builds the configuration (runs on a thread of its own with an 8 MiB stack).
AppConfig generate_context();

// The embedded interface files.
const std::vector<EmbeddedAsset>& embedded_assets();
// The decompressed bytes of a file of the interface, by its absolute path ("/" means "/index.html").
std::optional<std::string> load_asset(std::string_view path);
// Content type by the name's extension.
std::string_view asset_content_type(std::string_view path);

}  // namespace sk
