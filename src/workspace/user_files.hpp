// Files the interface saves and reads at paths it chose: text, bytes given as base64, and small
// images answered as data URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace sk {


// Writes the text's UTF-8 bytes exactly, through the atomic writer.
Status save_text_file(const std::string& path, std::string_view content);
// Decodes strict standard base64 ("conteúdo inválido" otherwise, nothing written) and writes the bytes.
Status save_binary_file(const std::string& path, std::string_view base64);
// "data:<type>;base64,<bytes>" for a file whose extension names an image type.
Result<std::string> read_image_file(const std::string& path);

// The media type for the extension of the path's last component, if it is one of the image types.
std::optional<std::string_view> image_media_type(std::string_view path);

}  // namespace sk
