// The forwarder's view of the service's database. The outbox is the events table itself:
// a record is stored, and so queued for forwarding, in the same transaction that
// acknowledges its batch, and events.id is the order of those commits (one writer; rows are
// deleted only up to the mark). The table forward_state holds the forwarded-up-to mark, the highest
// events.id such that it and every record before it were acknowledged by the stream (or set aside),
// and the connection state that `zelvo-analytics forward status` shows. forward_set_aside lists the
// records below the mark that no message could hold: they are not in the stream.
//
// The outbox knows nothing of the transport: the loop (daemon/forward/loop.h) reads After()
// the mark, notes with SetAside() what the far side refused for good, and moves the mark with
// SetMark() over what it acknowledged.
//
// An Outbox has its own SQLite connection, so the forwarding thread never holds the storage
// thread's. It belongs to one thread at a time.
#ifndef ZELVO_DAEMON_FORWARD_OUTBOX_H_
#define ZELVO_DAEMON_FORWARD_OUTBOX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/forwarded_record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Zelvo::Analytics::Daemon {

// A stored record as the forwarded record is written from (protocol/forwarded_record.h).
using Protocol::ForwardMessage;
using Protocol::OutboxRecord;

class Outbox {
 public:
  // Opens the database (which the service has created) and creates forward_state when it is
  // missing, with the mark at 0: a service that starts forwarding forwards what it already
  // holds. nullptr and the reason in *error on failure.
  static std::unique_ptr<Outbox> Open(const std::string& path, std::string* error);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  std::int64_t Mark();
  // Up to limit stored records with events.id > after, in that order. Throws nothing: a
  // database that cannot be read gives an empty list and the reason in *error.
  std::vector<OutboxRecord> After(std::int64_t after, std::size_t limit, std::string* error);
  // Each returns false with the reason when the database is busy or cannot be written; the
  // caller tries again later (a lost mark only means records are published once more).
  // Records in forward_set_aside the record that no message can hold; *first is true when it
  // was not there yet (the caller logs it once).
  bool SetAside(const ForwardMessage& message, std::string_view reason, std::string_view now,
                bool* first, std::string* error);
  bool SetMark(std::int64_t id, std::string_view now, std::string* error);
  bool SetConnection(std::string_view state, std::string_view detail, std::string_view now,
                     std::string* error);

 private:
  explicit Outbox(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  sqlite3_stmt* after_ = nullptr;
  sqlite3_stmt* mark_ = nullptr;
  sqlite3_stmt* setMark_ = nullptr;
  sqlite3_stmt* setConnection_ = nullptr;
  sqlite3_stmt* setAside_ = nullptr;
};

// What `zelvo-analytics forward status` shows.
struct ForwardStatus {
  bool everForwarded = false;  // forward_state exists: forwarding was configured at some time
  std::int64_t outbox = 0;     // stored records after the mark
  std::int64_t mark = 0;
  std::int64_t setAside = 0;   // records below the mark that no message could hold
  std::string forwardedAt;     // when the mark last moved
  std::string lastRecordTime;  // "DT" of the record at the mark
  std::string lastApplication;
  std::string connection;  // connected, reconnecting, disconnected, stopped, ...
  std::string connectionSince;
  std::string detail;  // servers, or the last error
  // Consent changes (daemon/forward/consent.h): whether they were ever forwarded, how many
  // kept changes are after their mark, and when it last moved.
  bool consentForwarded = false;
  std::int64_t consentOutbox = 0;
  std::string consentForwardedAt;
};

// Reads the status from the database at path, read only. False and the reason when the file
// is not a database of the service.
bool ReadForwardStatus(const std::string& path, ForwardStatus* status, std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_OUTBOX_H_
