/*
 * Puts a launcher file on the user's desktop that starts this program with --open and a connection
 * id. create_desktop_shortcut drives the work: it makes the folder if needed, turns the name into
 * a file name, picks a free path, writes the entry and makes it executable. The Exec line is
 * quoted twice, first as arguments and then as a string value of the file; the launcher undoes the
 * two in reverse, so their order must stay.
 */
#include "shortcut/shortcut.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "lib/files.hpp"

namespace sk {

namespace {

// Decodes one code point of well-formed UTF-8 (the interface's texts always are); a stray byte
// counts as itself.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is read as one byte, which keeps the loop below
  // inside s.
  if (i + len > s.size()) len = 1;
  // The lead byte gives its low bits and each following byte six more: C3 A9 gives 3, then 3 * 64
  // + 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  i += len;
  return cp;
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string os_text(const std::error_code& ec) { return AppError::io(ec).inner(); }

}  // namespace

// Replaces each reserved or control character by one underscore and copies the others byte for
// byte: a/b:c becomes a_b_c.
std::string sanitize_shortcut_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t start = i;
    char32_t cp = next_code_point(name, i);
    bool reserved = cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '/' || cp == '\\' || cp == '|' ||
                    cp == '?' || cp == '*';
    // The range 0x80 to 0x9F is tested on code points, not bytes, because such bytes also occur
    // inside ordinary letters in UTF-8.
    bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (reserved || control) out.push_back('_');
    else out.append(name.substr(start, i - start));
  }
  return out;
}

std::string shortcut_display_name(std::string_view name) {
  // Controls are replaced before the trim, so a leading tab becomes an underscore and stays.
  std::string s = sanitize_shortcut_name(name);
  // Trim Unicode white space from both ends.
  size_t begin = std::string::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (!u_isUWhiteSpace(UChar32(next_code_point(s, i)))) {
      if (begin == std::string::npos) begin = at;
      // By now i is past the character, so end follows the last one that is not white space, and
      // inner spaces are kept.
      end = i;
    }
  }
  std::string_view rest = begin == std::string::npos ? std::string_view() : std::string_view(s).substr(begin, end - begin);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // Reached by names that are empty or made of spaces or dots only, such as "...".
  if (rest.empty()) return "conexao";
  return std::string(rest);
}

std::filesystem::path unique_shortcut_path(const std::filesystem::path& desktop, std::string_view base_name,
                                           std::string_view extension) {
  auto first = desktop / (std::string(base_name) + std::string(extension));
  if (!path_exists(first)) return first;
  // Numbering starts at 2, the first file being the one without a number: with a.desktop taken, a
  // (2).desktop is tried, then a (3).desktop.
  for (uint64_t n = 2;; ++n) {
    auto p = desktop / fmt::format("{} ({}){}", base_name, n, extension);
    if (!path_exists(p)) return p;
  }
}

std::string desktop_exec_argument(std::string_view arg) {
  // Inside double quotes the launcher's parser takes a backslash before " ` $ \ as an escape; a
  // percent sign starts a field code unless doubled.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    // The percent sign is doubled, not given a backslash: 5%$ comes out as "5%%\$", quotes
    // included.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string desktop_string_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Parsers of the format drop white space after the equals sign, so a leading space must be
        // written as \s; later ones can stand as they are.
        if (i == 0) out += "\\s"; else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktop_entry_text(const std::filesystem::path& executable, std::string_view connection_id,
                               std::string_view base_name) {
  std::string exec = desktop_exec_argument(executable.string()) + " --open " + desktop_exec_argument(connection_id);
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + desktop_string_value(base_name) + "\n";
  // The second layer doubles the backslashes of the first: an argument a$b is "a\$b" after quoting
  // and "a\\$b" in the file.
  out += "Exec=" + desktop_string_value(exec) + "\n";
  out += "Icon=com.skarvel.app\n";
  // The Path key is left out for a bare file name, which has no folder, and for a root, which is
  // its own parent.
  if (executable.has_parent_path() && executable.parent_path() != executable)
    out += "Path=" + desktop_string_value(executable.parent_path().string()) + "\n";
  out += "Terminal=false\n";
  return out;
}

Result<Json> create_desktop_shortcut(Shell& shell, std::string_view connection_id, std::string_view name) {
  auto desktop = shell.desktop_dir();
  if (!desktop || desktop->empty()) return fail_msg("não foi possível localizar a área de trabalho");
  std::error_code ec;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(*desktop, ec);
  if (ec) return fail(AppError::io(ec));

  std::string base = "Skarvel - " + shortcut_display_name(name);

  auto exe = shell.executable_path();
  if (exe.empty()) return fail(AppError::io_errno(ENOENT));
  std::string lowered = exe.string();
  // Lowers ASCII letters only, on a copy made for the test below; the launcher gets the path in
  // its own spelling.
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lowered.find("\\windowsapps\\") != std::string::npos)
    return fail_msg("atalhos ainda não são suportados na versão instalada pela Microsoft Store");

  auto path = unique_shortcut_path(*desktop, base);
  // The entry's Name is base without the number a repeated file gets, so two shortcuts of one
  // connection name show the same title.
  auto written = write_file_atomic(path, desktop_entry_text(exe, connection_id, base));
  if (!written) return fail_msg("não foi possível criar o atalho: " + os_text(written.error()));
  // A launcher on the desktop must be executable to be started.
  if (::chmod(path.c_str(), 0755) != 0)
    return fail_msg("não foi possível criar o atalho: " + os_text(std::error_code(errno, std::generic_category())));

  Json out = Json::object();
  out["path"] = path.string();
  return out;
}

}  // namespace sk
