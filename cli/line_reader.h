// Lines of an input (a file, a pipe, a terminal) read straight from its descriptor, so that a
// Ctrl-C ends a read that waits for more (std::getline would go on waiting).
#ifndef ZELVO_CLI_LINE_READER_H_
#define ZELVO_CLI_LINE_READER_H_

#include <string>

namespace Zelvo {
namespace Cli {

class LineReader {
 public:
  // fd is not closed by the reader.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its line break (a last line without one counts too). False at the
  // end of the input, on a read error (Bad()) or once a SIGINT came (InterruptGuard).
  bool Next(std::string* line);
  bool Bad() const { return bad_; }

 private:
  bool fill();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool end_ = false;
  bool bad_ = false;
};

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_LINE_READER_H_
