// One exchange as the analytics library makes it (a new client, connect, handshake, one
// command, close) against the test server, beside a bare baseline over the same kind of
// socket or pipe: connect, the same request and reply bytes written and read with plain
// system calls, close. The difference is what the client library and the protocol cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/bare_io.h"
#include "rpc/endpoint.h"
#include "rpc/testing/test_server.h"
#include "rpc/wire.h"
#include "text/utf8.h"
#include "zelvo/parlen/RpcClient.h"

namespace {

using Zelvo::Parlen::Client::kRpcOk;
using Zelvo::Parlen::Client::Native::RpcClient;
namespace Wire = Zelvo::Parlen::Wire;
namespace Testing = Zelvo::Parlen::Testing;

const std::wstring kHandshake = L"BenchApp::CONNECT_APP::";
const std::wstring kAck = L"BenchApp::ACK::";

std::wstring Command(std::size_t payloadBytes) {
  std::wstring command = L"BenchApp::COLLECT_DATACLASS::";
  std::wstring payload = L"{\"events\":[";
  while (payload.size() + 32 < payloadBytes) payload += L"{\"n\":\"Click\",\"v\":12345678},";
  payload.resize(payloadBytes > 2 ? payloadBytes - 2 : 0, L' ');
  payload += L"]}";
  return command + payload;
}

void Fail(const char* what) {
  std::fprintf(stderr, "rpc_bench: %s\n", what);
  std::exit(1);
}

// The test server, for the whole run.
Testing::TestServer& Server() {
  static Testing::TestServer* server = [] {
    auto* s = new Testing::TestServer(L"ZelvoAnalyticsRpcEndpoint");
    s->SetRecordRequests(false);
    s->SetHandler([](const Testing::Request& request) {
      return request.command == kHandshake ? Testing::Reply{0, kAck} : Testing::Reply{};
    });
    return s;
  }();
  return *server;
}

void BM_FullExchange(benchmark::State& state) {
  Server();
  const std::wstring command = Command(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto client = RpcClient::GetClientForEndpoint(L"ZelvoAnalyticsRpcEndpoint");
    if (client->OpenConnection(L"") != kRpcOk) Fail("open");
    std::wstring reply;
    if (client->ExecuteCommand(L"TA", 0, kHandshake, reply) != kRpcOk || reply != kAck) {
      Fail("handshake");
    }
    // The library hands over a command it has just built; the copy stands for that and is
    // not the client's cost.
    state.PauseTiming();
    std::wstring text = command;
    state.ResumeTiming();
    if (client->ExecuteCommand(L"TA", 0, std::move(text), reply) != kRpcOk) Fail("command");
    client->CloseConnection();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same bytes as the full exchange, already framed.
struct BareTraffic {
  std::string handshake, ack, command, done;
  explicit BareTraffic(std::size_t payloadBytes) {
    Wire::EncodeRequestFrame(L"TA", 0, kHandshake, &handshake);
    Wire::EncodeReplyFrame(0, kAck, &ack);
    Wire::EncodeRequestFrame(L"TA", 0, Command(payloadBytes), &command);
    Wire::EncodeReplyFrame(0, L"", &done);
  }
};

// The bare server reads a length and that many bytes, and answers with fixed bytes.
template <typename H, typename Read>
bool ReadMessage(H h, std::string* buffer, Read read) {
  if (!read(h, buffer, Wire::kFrameHeaderSize)) return false;
  return read(h, buffer, Wire::GetUint32(buffer->data()));
}

#ifdef _WIN32

const std::string kBareAddress = "\\\\.\\pipe\\parlen-bench-bare";
const std::wstring kBarePipe = Zelvo::Text::DecodeUtf8Replacing(kBareAddress);

// One instance at a time: the baseline client is sequential.
void RunBareServer(const BareTraffic* traffic) {
  std::string buffer;
  for (;;) {
    HANDLE h = CreateNamedPipeW(kBarePipe.c_str(), PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("bare listen");
    if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      if (ReadMessage(h, &buffer, Bare::ReadAll) && Bare::WriteAll(h, traffic->ack) &&
          ReadMessage(h, &buffer, Bare::ReadAll) && Bare::WriteAll(h, traffic->done)) {
        Bare::ReadAll(h, &buffer, 1);  // until the client closes
      }
    }
    CloseHandle(h);
  }
}

#else

std::string BarePath() { return Wire::EndpointAddress("BareBaseline"); }

void RunBareServer(const BareTraffic* traffic, int listener) {
  std::string buffer;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (ReadMessage(fd, &buffer, Bare::ReadAll) && Bare::WriteAll(fd, traffic->ack) &&
        ReadMessage(fd, &buffer, Bare::ReadAll) && Bare::WriteAll(fd, traffic->done)) {
      Bare::ReadAll(fd, &buffer, 1);  // until the client closes
    }
    ::close(fd);
  }
}

#endif

void StartBareServer() {
  static const bool started = [] {
    Server();  // for the endpoint directory
    static const BareTraffic replies(0);
#ifdef _WIN32
    std::thread(RunBareServer, &replies).detach();
#else
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (!Bare::Address(BarePath(), &address)) Fail("bare address");
    ::unlink(address.sun_path);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
      Fail("bare listen");
    }
    std::thread(RunBareServer, &replies, listener).detach();
#endif
    return true;
  }();
  (void)started;
}

void BM_BareBaseline(benchmark::State& state) {
  StartBareServer();
  const BareTraffic traffic(static_cast<std::size_t>(state.range(0)));
  std::string buffer;
  for (auto _ : state) {
#ifdef _WIN32
    const Bare::Handle h = Bare::Connect(kBareAddress);
#else
    const Bare::Handle h = Bare::Connect(BarePath());
#endif
    if (h == Bare::kInvalid) Fail("bare connect");
    if (!Bare::WriteAll(h, traffic.handshake) || !Bare::ReadAll(h, &buffer, traffic.ack.size()) ||
        !Bare::WriteAll(h, traffic.command) || !Bare::ReadAll(h, &buffer, traffic.done.size())) {
      Fail("bare exchange");
    }
    Bare::Close(h);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_FullExchange)->Arg(300)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_BareBaseline)->Arg(300)->Arg(1 << 20)->UseRealTime();

BENCHMARK_MAIN();
