/*
 * Builds and checks paths as plain text, without asking a server or the file system. Remote paths
 * are split at "/" alone, while local ones also take "\" and may begin with a Windows prefix,
 * which prefix_length measures so that local_file_name can skip it before splitting. The root
 * guard works on a trimmed copy and answers only through its status, leaving the caller's path as
 * it was.
 */
#include "files/remote_path.hpp"

#include <vector>

#include <fmt/format.h>

#include "lib/limits.hpp"
#include "lib/text.hpp"

namespace sk {

std::string server_folder_path_text() {
  return fmt::format("o caminho de pasta do servidor passou de {} KiB", limits::kServerFolderPathBytes >> 10);
}

std::string join_remote_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (dir.empty() || dir.back() != '/') out += '/';
  out += name;
  return out;
}

std::string normal_remote_path(std::string_view path) {
  std::string out;
  if (!path.empty() && path.front() == '/') out += '/';
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = end + 1;
  }
  return out;
}

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Length of the prefix (drive, UNC server and share, verbatim forms), root separator excluded.
size_t prefix_length(std::string_view p) {
  auto component_end = [&](size_t from) {
    while (from < p.size() && !is_sep(p[from])) ++from;
    return from;
  };
  // This form is tested before plain UNC, because its two leading backslashes would match that
  // test too. The mark takes 4 characters, so "\\?\C:" gives 6; with "UNC\" it takes 8, and server
  // and share follow, so "\\?\UNC\srv\pub\f.txt" gives 15.
  if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") {
    std::string_view rest = p.substr(4);
    if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\")) {
      size_t server = component_end(8);
      return server < p.size() ? component_end(server + 1) : server;
    }
    if (rest.size() >= 2 && rest[1] == ':') return 6;
    return component_end(4);
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    size_t server = component_end(2);
    return server < p.size() ? component_end(server + 1) : server;
  }
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  return 0;
}

}  // namespace

Result<std::string> local_file_name(std::string_view local) {
  std::string_view rest = local.substr(prefix_length(local));
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view c = rest.substr(i, j - i);
    // A "." counts only as the first component: "a\." gives "a", while "." alone, or ".\.", is
    // kept once and refused below.
    if (!c.empty() && !(c == "." && !parts.empty())) parts.push_back(c);
    i = j + 1;
  }
  if (parts.empty()) return fail_msg("nome de arquivo local inválido");
  std::string_view last = parts.back();
  if (last == ".." || (last == "." && parts.size() == 1)) return fail_msg("nome de arquivo local inválido");
  return std::string(last);
}

Status refuse_root_path(std::string_view path) {
  std::string t = trim_unicode_ws(path);
  std::string_view v = t;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return fail_msg("operação recusada na raiz do sistema de arquivos");
  return {};
}

}  // namespace sk
