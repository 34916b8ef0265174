// The collector's PostgreSQL side: the schema, and storing a batch of forwarded records in
// one transaction. A record of a session not seen before goes through the server-side
// function zelvo_store_event, which files the machine, application, data class and session
// and reports their rows (kept only once their transaction has committed); later records
// of it go in with those rows, all of a batch in one insert statement (one statement a
// record when they do not make plain chains). Either way the event is inserted once: a record
// already there (unique machine, application, session id, record number) is a duplicate,
// not an error.
//
// A record whose previous stored record of the same session is not there yet is "waiting":
// it is not inserted, so that each session's events are inserted in their order even when
// the stream redelivers out of order. One PgStore belongs to one thread.
#ifndef ZELVO_COLLECTOR_PG_STORE_H_
#define ZELVO_COLLECTOR_PG_STORE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/forwarded_record.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace Zelvo::Analytics::Collector {

// The schema, as docs/fleet.md shows it; created when missing, safe to run again.
extern const char* const kSchemaSql;

struct Delivery {
  std::string_view body;                    // passed ReadForwardedRecord
  const ForwardedRecord* fields = nullptr;  // what it read; nullptr: file by the body alone
  std::uint64_t streamSequence = 0;
  bool force = false;  // insert even when the previous record is missing
};

enum class Outcome { kStored, kDuplicate, kWaiting, kRejected };

class PgStore {
 public:
  explicit PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~PgStore();
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // (Re)connects, creates the schema when missing and prepares the statement.
  bool Connect(std::string* error);
  bool Connected() const;

  // Stores the deliveries in one transaction and fills outcomes (one per delivery). A
  // delivery that PostgreSQL refuses on its own is kRejected and the others are stored.
  // False when the transaction could not be committed (the server is away): nothing of the
  // batch is stored, and the caller reconnects and delivers again.
  bool StoreBatch(const std::vector<Delivery>& deliveries, std::vector<Outcome>* outcomes,
                  std::string* error);

 private:
  enum class Step { kOk, kSqlError, kLost };
  // One delivery's statement: the plain insert when its session and data class are known,
  // else the function that files them first.
  struct Statement {
    const char* name;
    std::vector<std::string> values;
  };
  // The (session row, data-class row) of a key, when they are filed.
  const std::pair<std::int64_t, std::int64_t>* idsOf(const std::string& key) const;
  Statement statementFor(const Delivery& d) const;
  // The outcome in a statement's result; ids the function reports are remembered for the
  // delivery's session until the transaction ends.
  bool readOutcome(const Delivery& d, PGresult* r, Outcome* outcome);
  void endTransaction(bool committed);
  Step exec(const char* sql, std::string* error);
  Step store(const Delivery& d, Outcome* outcome, std::string* error);
  Step storePipelined(const std::vector<Delivery>& deliveries,
                      const std::vector<std::size_t>& which, std::vector<Outcome>* outcomes,
                      std::string* error);
  Step storeEach(const std::vector<Delivery>& deliveries, const std::vector<std::size_t>& which,
                 std::vector<Outcome>* outcomes, std::string* error);
  Step storeFiled(const std::vector<Delivery>& deliveries, const std::vector<std::size_t>& which,
                  std::vector<Outcome>* outcomes, std::string* error);
  Step storeAll(const std::vector<Delivery>& deliveries, std::vector<Outcome>* outcomes,
                std::string* error);

  std::string conninfo_;
  PGconn* conn_ = nullptr;
  // (session row, data-class row) by machine, application, session id, data class and
  // version: those committed, and those learned in the open transaction.
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> known_, learned_;
};

}  // namespace Zelvo::Analytics::Collector

#endif  // ZELVO_COLLECTOR_PG_STORE_H_
