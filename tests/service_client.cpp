// The parts of the end-to-end helpers that are the same on every platform: files, the
// service's start and arguments, SQL on the service's database, the raw protocol client.
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "rpc/transport.h"
#include "rpc/wire.h"
#include "tests/service_process.h"
#include "text/utf8.h"

namespace ZelvoE2E {

namespace Wire = Zelvo::Parlen::Wire;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ServiceProcess::ServiceProcess(const std::string& dir, std::string policyJson,
                               std::vector<std::string> extraArgs)
    : dir_(dir), extraArgs_(std::move(extraArgs)) {
  if (!policyJson.empty()) {
    WriteFile(dir_ + "/policy.json", policyJson);
    hasPolicy_ = true;
  }
  previousEndpoint_ = Wire::ReadEnv(EndpointVariable());
  Wire::WriteEnv(EndpointVariable(), EndpointValue());
  // The default policy path is looked for in the test's own folder, not the user's.
  previousConfigHome_ = Wire::ReadEnv("XDG_CONFIG_HOME");
  Wire::WriteEnv("XDG_CONFIG_HOME", ConfigHome());
}

ServiceProcess::~ServiceProcess() {
  if (Running()) Stop();
  Wire::WriteEnv(EndpointVariable(), previousEndpoint_);
  Wire::WriteEnv("XDG_CONFIG_HOME", previousConfigHome_);
}

std::vector<std::string> ServiceProcess::Arguments() const {
  std::vector<std::string> args = {"--foreground"};
  const std::vector<std::string> endpoint = EndpointArguments();
  args.insert(args.end(), endpoint.begin(), endpoint.end());
  args.push_back("--db");
  args.push_back(Database());
  if (hasPolicy_) {
    args.push_back("--policy");
    args.push_back(dir_ + "/policy.json");
  }
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  return args;
}

bool ServiceProcess::Start(std::string* error) {
  std::vector<std::string> argv = {ServiceBinary()};
  const auto args = Arguments();
  argv.insert(argv.end(), args.begin(), args.end());
  if (!Launch(argv)) {
    *error = "cannot start " + argv[0];
    return false;
  }
  const std::chrono::seconds timeout = StartTimeout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Ended()) {
      *error = "the service exited while starting: " + Log();
      return false;
    }
    if (Answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "the service did not answer within " + std::to_string(timeout.count()) + " s: " + Log();
  Kill();
  return false;
}

std::string Query(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string e = std::string("error: ") + (db ? sqlite3_errmsg(db) : "open");
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += "|";
        const unsigned char* text = sqlite3_column_text(st, i);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out += "\n";
    }
    if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::int64_t Count(const std::string& database, const std::string& sql) {
  const std::string text = Query(database, sql);
  if (text.empty() || text.compare(0, 6, "error:") == 0) return -1;
  return std::stoll(text);
}

RawClient::RawClient() = default;
RawClient::~RawClient() = default;

bool RawClient::Connect(const std::string& socketPath) {
  return Wire::Connect(socketPath, Wire::Deadline::After(std::chrono::seconds(5)), &connection_) ==
         Wire::ConnectStatus::kOk;
}

bool RawClient::SendBytes(const std::string& bytes) {
  return connection_ &&
         connection_->WriteAll(bytes, Wire::Deadline::After(std::chrono::seconds(5))) ==
             Wire::IoStatus::kOk;
}

bool RawClient::Exchange(const std::wstring& command, std::int32_t* status, std::wstring* reply,
                         std::chrono::milliseconds timeout) {
  return ExchangeBytes(Zelvo::Text::EncodeUtf8Replacing(command), status, reply, timeout);
}

bool RawClient::ExchangeBytes(const std::string& command, std::int32_t* status, std::wstring* reply,
                              std::chrono::milliseconds timeout) {
  std::string frame;
  if (!connection_ || !Wire::EncodeRequestFrameUtf8("TA", 0, command, &frame)) return false;
  const auto deadline = Wire::Deadline::After(timeout);
  if (connection_->WriteAll(frame, deadline) != Wire::IoStatus::kOk) return false;
  std::string body;
  if (connection_->ReadFrame(&body, deadline) != Wire::IoStatus::kOk) return false;
  Wire::ReplyView view;
  if (!Wire::DecodeReply(body, &view)) return false;
  *status = view.status;
  *reply = Zelvo::Text::DecodeUtf8Replacing(view.text);
  return true;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  if (!connection_) return true;
  char buffer[256];
  const auto deadline = Wire::Deadline::After(timeout);
  for (;;) {
    std::size_t got = 0;
    const Wire::IoStatus s = connection_->ReadSome(buffer, sizeof buffer, &got, deadline);
    if (s == Wire::IoStatus::kClosed || s == Wire::IoStatus::kBroken) return true;
    if (s == Wire::IoStatus::kTimedOut) return false;
  }
}

std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::wstring ErrorName(const std::wstring& reply) {
  const std::wstring key = L"\"ErrorCode:";
  const auto at = reply.find(key);
  if (at == std::wstring::npos) return L"";
  const auto start = at + key.size();
  const auto end = reply.find(L'"', start);
  return end == std::wstring::npos ? L"" : reply.substr(start, end - start);
}

}  // namespace ZelvoE2E
