#include <algorithm>

#include "rpc/transport.h"
#include "rpc/wire.h"

namespace Zelvo::Parlen::Wire {

int Deadline::RemainingMs() const {
  if (never_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends just before the deadline and spins.
  constexpr long long kMaxWait = 0x7FFFFFFF;
  return static_cast<int>(std::min<long long>(left.count() + 1, kMaxWait));
}

IoStatus Connection::ReadFrame(std::string* body, Deadline deadline, std::size_t maxBody) {
  body->clear();
  // Small frames arrive whole with their header in one read.
  char chunk[8192];
  while (buffered_.size() < kFrameHeaderSize) {
    std::size_t got = 0;
    IoStatus status = ReadSome(chunk, sizeof chunk, &got, deadline);
    if (status == IoStatus::kClosed && !buffered_.empty()) status = IoStatus::kBroken;
    if (status != IoStatus::kOk) return status;
    buffered_.append(chunk, got);
  }
  const std::uint32_t length = GetUint32(buffered_.data());
  if (length > std::min<std::size_t>(maxBody, kMaxFrameBody)) return IoStatus::kOversize;
  const std::size_t have = std::min<std::size_t>(buffered_.size() - kFrameHeaderSize, length);
  body->assign(buffered_, kFrameHeaderSize, have);
  buffered_.erase(0, kFrameHeaderSize + have);
  if (have < length) {
    // The rest goes straight into the body. The body is filled in as the bytes arrive (the
    // room reserved up front is not touched until then), so a peer that announces a large
    // frame and sends little costs next to nothing.
    body->reserve(length);
    std::size_t done = have;
    while (done < length) {
      if (body->size() == done) {
        const std::size_t step = std::max<std::size_t>(done, std::size_t{256} * 1024);
        body->resize(std::min<std::size_t>(length, done + step));
      }
      std::size_t got = 0;
      IoStatus status = ReadSome(body->data() + done, body->size() - done, &got, deadline);
      if (status == IoStatus::kClosed) status = IoStatus::kBroken;
      if (status != IoStatus::kOk) {
        body->clear();
        return status;
      }
      done += got;
    }
  }
  return IoStatus::kOk;
}

}  // namespace Zelvo::Parlen::Wire
