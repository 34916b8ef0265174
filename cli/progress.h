// A progress bar on standard error, for long inputs on a terminal.
#ifndef ZELVO_CLI_PROGRESS_H_
#define ZELVO_CLI_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Zelvo {
namespace Cli {

class Progress {
 public:
  // Shows nothing unless enabled. total is the number of lines when known, 0 otherwise; the
  // bar appears once more than threshold lines were read, or at once when total is above it.
  Progress(std::FILE* out, bool enabled, std::uint64_t total, std::uint64_t threshold = 1000);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Lines done so far; redraws at most ten times a second.
  void Update(std::uint64_t done);
  // Removes the bar from the terminal (before other text is printed there); the next Update
  // draws it again.
  void Clear();

  // The bar's text for a given state, e.g. "[#####     ] 50%  5000/10000 lines".
  static std::string Render(std::uint64_t done, std::uint64_t total, std::size_t width);

 private:
  std::FILE* out_;
  bool enabled_;
  std::uint64_t total_;
  std::uint64_t threshold_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_PROGRESS_H_
