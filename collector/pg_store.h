// The collector's PostgreSQL side: the schema, and filing a batch of forwarded messages in
// one transaction. Every record is filed when it arrives, with its position in its session
// (record_number, previous_record): nothing waits for another record, so any number of
// collectors can share the stream, and readers order a session by its positions (the view
// event_gaps lists what is still missing). The batch goes in by COPY into staging tables (its
// sessions, its data classes, its records), then one statement a table files what is not
// there yet; a record already there (unique session and record number) is a duplicate, not an
// error. One PgStore belongs to one thread.
#ifndef ZELVO_COLLECTOR_PG_STORE_H_
#define ZELVO_COLLECTOR_PG_STORE_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/consent_changes.h"
#include "protocol/forwarded_record.h"

typedef struct pg_conn PGconn;

namespace Zelvo::Analytics::Collector {

// The schema, as docs/fleet.md shows it; created when missing, safe to run again, and it
// brings the tables of earlier collectors up to date.
extern const char* const kSchemaSql;

struct Delivery {
  const Protocol::ForwardedMessage* message = nullptr;  // read by ReadForwardMessage
  std::uint64_t streamSequence = 0;
};

// A message of consent changes: as read, and its body (from which the changes are filed).
struct ConsentDelivery {
  const Protocol::ConsentChanges* changes = nullptr;  // read by ReadConsentChanges
  std::string_view body;
  std::uint64_t streamSequence = 0;
};

struct Filed {
  std::uint64_t stored = 0;      // records inserted
  std::uint64_t duplicates = 0;  // records PostgreSQL held already
};

enum class StoreOutcome {
  kCommitted,
  kRefused,  // PostgreSQL refused something in the batch (a value it cannot hold); nothing stored
  kLost,     // the server is away or the transaction lost a race: nothing stored, try again
};

class PgStore {
 public:
  explicit PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~PgStore();
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // (Re)connects and creates the schema when missing.
  bool Connect(std::string* error);
  bool Connected() const;

  // Files every record of the deliveries in one transaction. *filed is set when committed.
  StoreOutcome StoreBatch(const std::vector<Delivery>& deliveries, Filed* filed,
                          std::string* error);

  // Files every consent change of the deliveries in one transaction (table consent_changes;
  // a change PostgreSQL holds already is a duplicate). *filed counts changes.
  StoreOutcome StoreConsent(const std::vector<ConsentDelivery>& deliveries, Filed* filed,
                            std::string* error);

 private:
  // Files, each committed on its own, the machines, applications and data classes of the
  // batch that this connection has not filed before.
  void FileNewNames(const std::vector<Delivery>& deliveries);

  PGconn* conn_ = nullptr;
  std::set<std::vector<std::string>> known_;  // names filed by this connection
  std::string conninfo_;
  std::string copy_[3];  // the COPY data of the batch (sessions, classes, records), kept
};

}  // namespace Zelvo::Analytics::Collector

#endif  // ZELVO_COLLECTOR_PG_STORE_H_
