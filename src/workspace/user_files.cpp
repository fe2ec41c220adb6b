/*
 * Writes text or decoded base64 to a given path through the atomic writer, and turns an image file
 * into a data URL. The media type comes from the path's extension alone; the bytes are not
 * inspected.
 */
#include "workspace/user_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "lib/base64.hpp"
#include "lib/files.hpp"
#include "lib/limits.hpp"
#include "lib/text.hpp"
#include "workspace/document.hpp"

namespace sk {

namespace {
constexpr std::pair<std::string_view, std::string_view> kImageTypes[] = {
    {"png", "image/png"},     {"jpg", "image/jpeg"}, {"gif", "image/gif"},   {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},  {"bmp", "image/bmp"},  {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
};

// Trailing slashes are cut first, so "a/b.PNG/" gives "png". A name whose only dot comes first,
// such as ".png", has no extension, while "a." gives an empty one that matches no image type. Only
// ASCII letters are lowered.
std::optional<std::string> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!is_valid_utf8(ext)) return std::nullopt;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}
}  // namespace

std::optional<std::string_view> image_media_type(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  for (const auto& [e, type] : kImageTypes)
    if (*ext == e) return type;
  return std::nullopt;
}

Status save_text_file(const std::string& path, std::string_view content) {
  auto w = write_file_atomic(path, content);
  if (!w) return fail(AppError::io(w.error()));
  return {};
}

Status save_binary_file(const std::string& path, std::string_view base64) {
  // Decoding is complete before the writer is called, so bad input leaves an existing file as it
  // was.
  auto bytes = base64_decode(base64);
  if (!bytes) return fail_msg("conteúdo inválido");
  auto w = write_file_atomic(path, std::span<const uint8_t>(*bytes));
  if (!w) return fail(AppError::io(w.error()));
  return {};
}

Result<std::string> read_image_file(const std::string& path) {
  // Settled before reading, so an unsupported extension is refused without opening the file.
  auto type = image_media_type(path);
  if (!type) return fail_msg("formato não suportado (use PNG, JPG, SVG, ICO, GIF, WEBP ou BMP)");
  auto bytes = read_file(path, limits::kImageFileBytes);
  // Tested ahead of the general case because this refusal has its own message; the others become
  // I/O errors.
  if (!bytes && bytes.error() == FileRefusal::TooBig) return fail_msg("imagem muito grande (máximo 5 MB)");
  if (!bytes) return fail(AppError::io(bytes.error()));
  return "data:" + std::string(*type) + ";base64," + base64_encode(std::string_view(*bytes));
}

}  // namespace sk
