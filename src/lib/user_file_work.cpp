#include "lib/user_file_work.hpp"

#include <filesystem>
#include <unordered_map>

namespace sk::detail {

namespace {

using PoolStrand = asio::strand<asio::thread_pool::executor_type>;

// The line of one path: a strand over the pool, kept while work on the path is under way or waits.
struct PathLine {
  PoolStrand strand;
};

// Two spellings of one path share a line (made absolute and normal, as the order of writes does).
std::string line_key(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

Guarded<std::unordered_map<std::string, std::weak_ptr<PathLine>>>& lines() {
  static auto* all = new Guarded<std::unordered_map<std::string, std::weak_ptr<PathLine>>>();
  return *all;
}

std::shared_ptr<PathLine> line_of(const std::string& path) {
  const std::string key = line_key(path);
  return lines().with([&](std::unordered_map<std::string, std::weak_ptr<PathLine>>& all) {
    if (auto line = all[key].lock()) return line;
    // Lines whose work has all run are dropped as new ones come.
    std::erase_if(all, [](const auto& entry) { return entry.second.expired(); });
    auto line = std::make_shared<PathLine>(PathLine{asio::make_strand(Runtime::get().user_files().get_executor())});
    all[key] = line;
    return line;
  });
}

}  // namespace

void post_user_file_work(const std::string& path, std::function<void()> job, asio::any_io_executor ex,
                         std::function<void()> done) {
  auto line = line_of(path);
  PoolStrand strand = line->strand;
  asio::post(strand, [line = std::move(line), job = std::move(job), ex = std::move(ex), done = std::move(done)]() mutable {
    job();
    // The line is let go before the caller resumes: work it asks next on the path finds it or a new one.
    line.reset();
    asio::post(ex, std::move(done));
  });
}

}  // namespace sk::detail
