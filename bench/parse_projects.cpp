// Reading files of many objects: an export file and a workspace of 5,000, 80,000 and 320,000
// projects (each a folder holding one SSH connection), read the way import_peek and workspace_load
// read them. Prints the seconds of each, the best of three; the time per project should stay flat.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "lib/json.hpp"
#include "workspace/document.hpp"
#include "workspace/export_file.hpp"

using namespace sk;

namespace {

Json project(size_t i) {
  Json conn = {{"kind", "connection"}, {"id", fmt::format("c{}", i)}, {"name", "servidor"},
               {"ssh", {{"host", "10.0.0.1"}, {"port", 22}, {"user", "ana"}}}};
  Json folder = {{"kind", "folder"}, {"id", fmt::format("f{}", i)}, {"name", "pasta"}, {"children", Json::array({conn})}};
  return {{"id", fmt::format("p{}", i)}, {"name", fmt::format("projeto {}", i)}, {"children", Json::array({folder})}};
}

template <class F>
double best_of_three(F&& f) {
  double best = 1e9;
  for (int r = 0; r < 3; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%10s %12s %14s %14s %16s\n", "projects", "MB", "export (s)", "workspace (s)", "us per project");
  for (size_t n : {5000u, 80000u, 320000u}) {
    Json projects = Json::array();
    for (size_t i = 0; i < n; ++i) projects.push_back(project(i));
    Json file = {{"format", std::string(kExportFormat)}, {"version", 1}, {"appVersion", "0.5.1"},
                 {"createdAt", 0}, {"encrypted", false}, {"payload", {{"projects", projects}}}};
    std::string export_text = json::dump_pretty(file);
    Json ws = {{"projects", projects}, {"settings", Json::object()}, {"version", 1}};
    std::string workspace_text = serialize_workspace(ws);

    double ex = best_of_three([&] {
      auto f = export_file_deserialize(export_text);
      if (!f || f->payload->projects.size() != n) std::abort();
    });
    // What load_workspace_file does after reading the file (the biggest ones pass the file's cap).
    double wl = best_of_three([&] {
      auto d = json::parse_document(workspace_text);
      if (!d || !validate_workspace(*d)) std::abort();
      Json sorted = sort_keys(std::move(*d));
      if (sorted["projects"].size() != n) std::abort();
    });
    std::printf("%10zu %12.1f %14.3f %14.3f %16.2f\n", n, double(workspace_text.size()) / 1e6, ex, wl, 1e6 * wl / double(n));
  }
}
