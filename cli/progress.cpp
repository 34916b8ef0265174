#include "cli/progress.h"

namespace Zelvo {
namespace Cli {

Progress::Progress(std::FILE* out, bool enabled, std::uint64_t total, std::uint64_t threshold)
    : out_(out), enabled_(enabled), total_(total), threshold_(threshold) {}

Progress::~Progress() { Clear(); }

void Progress::Update(std::uint64_t done) {
  if (!enabled_) return;
  if (total_ <= threshold_ && done <= threshold_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool finished = total_ != 0 && done >= total_;
  if (shown_ && !finished && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const std::string text = Render(done, total_, 30);
  std::fprintf(out_, "\r%s\033[K", text.c_str());
  std::fflush(out_);
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  shown_ = false;
}

std::string Progress::Render(std::uint64_t done, std::uint64_t total, std::size_t width) {
  if (total == 0) return std::to_string(done) + " lines";
  if (done > total) done = total;
  const std::size_t filled = static_cast<std::size_t>(done * width / total);
  std::string text = "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] ";
  text += std::to_string(done * 100 / total) + "%  " + std::to_string(done) + "/" +
          std::to_string(total) + " lines";
  return text;
}

}  // namespace Cli
}  // namespace Zelvo
