// Arbitrary byte streams into the running service's network side: the real Server (epoll
// loop, frame reader, storage thread) with the real command handling, on a real Unix socket.
// Each input is one client connection that writes the bytes, ends its sending side and reads
// whatever comes back until the service closes.
//
// What must hold: the service neither crashes nor hangs (every connection is closed once its
// bytes are taken); everything it sends is whole reply frames that decode; it answers at most
// one reply per complete request frame sent.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "daemon/commands/analytics_service.h"
#include "daemon/engine/server.h"
#include "daemon/engine/socket_source.h"
#include "daemon/os/listener.h"
#include "daemon/policy/policy.h"
#include "daemon/storage/storage.h"
#include "fuzz/service_fixture.h"
#include "log/log.h"
#include "rpc/wire.h"

namespace {

namespace Daemon = Zelvo::Analytics::Daemon;
namespace Wire = Zelvo::Parlen::Wire;

using ServiceFuzz::Check;

struct Fixture : ServiceFuzz::ScratchStorage {
  Fixture() : ScratchStorage("frames-fuzz") {
    std::string error;
    service =
        std::make_unique<Daemon::AnalyticsService>(Daemon::Policy(), storage.get(), Environment());
    Check(Daemon::PrepareEndpointDirectory(directory + "/run", &error));
    listener =
        Daemon::EndpointListener::Create(directory + "/run", "ZelvoAnalyticsRpcEndpoint", &error);
    Check(listener != nullptr);
    Daemon::ServerOptions options;
    options.idleTimeout = std::chrono::milliseconds(2000);
    server = std::make_unique<Daemon::Server>(Daemon::MakeSocketSource(listener->Fd()),
                                              service.get(), options);
    thread = std::thread([this] {
      std::string error;
      Check(server->Run(&error));
    });
  }

  std::unique_ptr<Daemon::AnalyticsService> service;
  std::unique_ptr<Daemon::EndpointListener> listener;
  std::unique_ptr<Daemon::Server> server;
  std::thread thread;
};

// Complete request frames at the start of the stream (the service may stop reading at the
// first malformed or oversized one).
std::size_t CompleteFrames(const std::string& stream) {
  std::size_t count = 0, at = 0;
  while (stream.size() - at >= Wire::kFrameHeaderSize) {
    const std::uint32_t length = Wire::GetUint32(stream.data() + at);
    if (length > Wire::kMaxFrameBody || stream.size() - at - Wire::kFrameHeaderSize < length) break;
    at += Wire::kFrameHeaderSize + length;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  const std::string stream(reinterpret_cast<const char*>(data), size);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, fixture->listener->Path().c_str(), sizeof addr.sun_path - 1);
  Check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  // A stall longer than the idle timeout and a margin means the service hung.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      Check(n == 0 || errno == ECONNRESET);  // closed, not timed out
      return;
    }
  });
  std::size_t sent = 0;
  while (sent < stream.size()) {
    const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service closed on a bad frame
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);

  std::size_t replies = 0, at = 0;
  while (at < received.size()) {
    Check(received.size() - at >= Wire::kFrameHeaderSize);
    const std::uint32_t length = Wire::GetUint32(received.data() + at);
    Check(received.size() - at - Wire::kFrameHeaderSize >= length);
    Wire::ReplyView reply;
    Check(Wire::DecodeReply(std::string_view(received).substr(at + Wire::kFrameHeaderSize, length),
                            &reply));
    at += Wire::kFrameHeaderSize + length;
    ++replies;
  }
  Check(replies <= CompleteFrames(stream));
  return 0;
}
