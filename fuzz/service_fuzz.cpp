// Arbitrary command texts into the service's command handling (AnalyticsService::Handle), on
// a real database, the way the network side hands them over: one client connection per input,
// the commands that need storage inside a group that EndGroup commits.
//
// What must hold: Handle never throws and never crashes whatever the text; every reply has a
// known status; an error reply read by the library's own reader (ResultFromReply) names the
// same result as its status, so the library always learns what the service meant; a refused
// handshake leaves the client unconnected.
//
// Input: byte 0 bit 0 starts with the handshake of "FuzzApp"; the rest is the commands, UTF-8,
// separated by NUL bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/commands/analytics_service.h"
#include "daemon/policy/policy.h"
#include "daemon/storage/storage.h"
#include "fuzz/service_fixture.h"
#include "log/log.h"
#include "protocol/error_reply.h"
#include "text/utf8.h"

namespace {

namespace Daemon = Zelvo::Analytics::Daemon;
namespace Results = Zelvo::Analytics::Emitters;

using ServiceFuzz::Check;

struct Fixture : ServiceFuzz::ScratchStorage {
  Fixture() : ScratchStorage("service-fuzz") {
    std::string error;
    Daemon::Policy policy;
    // A policy that names applications, data classes, purposes and a quota, so that the
    // checks behind each of them are reached.
    Check(Daemon::ParsePolicy(
        LR"({"applications":[{"name":"FuzzApp"},{"name":"Limited","dataclasses":["clicks"]},
             {"name":"Reader","consent_write":false}],
             "daily_event_quota":100000,"purposes":{"clicks":"marketing"}})",
        &policy, &error));
    service =
        std::make_unique<Daemon::AnalyticsService>(std::move(policy), storage.get(), Environment());
  }
  ~Fixture() {
    service.reset();
    storage.reset();
    std::system(("rm -rf '" + directory + "'").c_str());
  }

  std::unique_ptr<Daemon::AnalyticsService> service;
};

void Run(Daemon::AnalyticsService& service, Daemon::ClientState* client,
         const std::wstring& command) {
  const bool wasConnected = client->connected;
  Daemon::Reply reply;
  if (service.NeedsStorage(*client, command)) {
    service.BeginGroup();
    reply = service.Handle(client, command);
    if (!service.EndGroup() && reply.status == 0) reply = service.GroupFailedReply();
  } else {
    reply = service.Handle(client, command);
  }
  Check(reply.status >= 0);
  const char* name =
      Results::AnalyticsResultName(static_cast<Results::AnalyticsResult>(reply.status));
  Check(name != nullptr);
  if (reply.status != 0) {
    // The library must read the refusal as the result the service meant.
    Check(Zelvo::Analytics::Protocol::ResultFromReply(reply.text) == reply.status);
    if (!wasConnected) Check(!client->connected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  if (size == 0) return 0;
  Daemon::ClientState client;
  client.peer.pid = ::getpid();
  client.peer.uid = ::geteuid();
  if (data[0] & 1) Run(*fixture->service, &client, L"FuzzApp::CONNECT_APP::");
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (true) {
    const std::size_t end = rest.find('\0');
    Run(*fixture->service, &client, Zelvo::Text::DecodeUtf8Replacing(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
