// For the forwarding tests: a directory of their own, records stored in it as the service
// stores them (daemon/storage/), so that the outbox has something to read, and the wait until
// forwarding has taken them.
#ifndef ZELVO_DAEMON_FORWARD_TESTING_STORED_RECORDS_H_
#define ZELVO_DAEMON_FORWARD_TESTING_STORED_RECORDS_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon/forward/outbox.h"
#include "daemon/storage/storage.h"

namespace Zelvo::Analytics::Daemon::Testing {

// A temporary directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zelvo-forward-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

struct StoredEvent {
  std::int64_t number;  // the record's position in its session
  std::wstring time;    // its "DT"
  std::wstring record;  // its JSON object text
};

// count records numbered from 0, {"clicks":{"n":N}}, all at one time.
inline std::vector<StoredEvent> NumberedEvents(int count) {
  std::vector<StoredEvent> events;
  for (int i = 0; i < count; ++i) {
    events.push_back({i, L"20240131T174502", L"{\"clicks\":{\"n\":" + std::to_wstring(i) + L"}}"});
  }
  return events;
}

// Stores events as one session ("S1" of application "App", data class "clicks" version 1)
// in the service's database at path, which it creates.
inline void StoreSession(const std::string& path, const std::vector<StoredEvent>& events) {
  std::string error;
  auto storage = Storage::Open(path, L"t0", &error);
  ASSERT_TRUE(storage) << error;
  Storage::Savepoint unit(storage.get());
  const std::int64_t app = storage->ApplicationId(L"App", L"t1");
  RegisteredDataClass dc;
  dc.classId = L"clicks";
  dc.version = L"1";
  const std::int64_t cls = storage->InsertDataClass(app, dc, L"t1");
  SessionFacts facts;
  facts.sessionId = L"S1";
  const std::int64_t s = storage->InsertSession(app, facts, L"t1");
  for (const StoredEvent& e : events) {
    storage->InsertEvent(s, e.number, cls, e.time, e.record, L"t1");
  }
  unit.Release();
}

// Reads the forwarding status until the outbox is empty (at most 10 s).
inline ForwardStatus Drained(const std::string& database) {
  ForwardStatus status;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ReadForwardStatus(database, &status, &error)) << error;
  } while (status.outbox > 0 && std::chrono::steady_clock::now() < deadline);
  return status;
}

}  // namespace Zelvo::Analytics::Daemon::Testing

#endif  // ZELVO_DAEMON_FORWARD_TESTING_STORED_RECORDS_H_
