#include "cli/line_reader.h"

#include <errno.h>
#include <unistd.h>

#include "cli/interrupt.h"

namespace Zelvo {
namespace Cli {

bool LineReader::fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[1 << 16];
  for (;;) {
    if (InterruptGuard::Interrupted()) return false;
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      end_ = true;
      return false;
    }
    if (errno != EINTR) {
      bad_ = true;
      return false;
    }
  }
}

bool LineReader::Next(std::string* line) {
  for (;;) {
    if (InterruptGuard::Interrupted()) return false;
    const std::size_t newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      line->assign(buffer_, start_, newline - start_);
      start_ = newline + 1;
      return true;
    }
    if (end_ || bad_ || !fill()) {
      if (!end_ || start_ >= buffer_.size()) return false;
      line->assign(buffer_, start_, std::string::npos);  // a last line without a line break
      start_ = buffer_.size();
      return true;
    }
  }
}

}  // namespace Cli
}  // namespace Zelvo
