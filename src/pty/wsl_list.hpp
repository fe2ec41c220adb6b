// The list of installed WSL distributions, as wsl.exe prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace sk {

struct WslDistro {
  std::string name;
  bool is_default = false;
  bool running = false;
  std::optional<uint32_t> version;
};

Json wsl_distro_json(const WslDistro& d);

// One line of the table; none when it holds no distribution.
std::optional<WslDistro> parse_wsl_list_line(std::string_view line);
// wsl.exe's output as text: UTF-16LE (with or without a byte-order mark) or UTF-8, with U+FFFD for
// what cannot be decoded.
std::string decode_wsl_output(std::span<const uint8_t> bytes);
// The distributions of the whole output (its first line is the table's header).
std::vector<WslDistro> parse_wsl_list_output(std::span<const uint8_t> bytes);

// Runs wsl.exe --list --verbose and parses its output; empty on any failure, and when wsl.exe has not
// ended within `deadline` (it is then killed).
inline constexpr std::chrono::milliseconds kWslListDeadline{15000};
std::vector<WslDistro> wsl_list_blocking(std::chrono::milliseconds deadline = kWslListDeadline);

}  // namespace sk
