#include "fleetview/fleet_queries.h"

namespace Zelvo {
namespace FleetView {

// The per-day counts read (stored_at, data_class_id) only: an index-only scan of the range.
// The newest sessions of a machine by (machine_id, id).
const char* const kPrepareIndexes[] = {
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS fleet_view_events_by_day "
    "ON events (stored_at, data_class_id)",
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS fleet_view_sessions_by_machine "
    "ON sessions (machine_id, id)",
};
const int kPrepareIndexCount = sizeof kPrepareIndexes / sizeof kPrepareIndexes[0];

const char* const kGrantSelect =
    "GRANT SELECT ON machines, applications, data_classes, sessions, events, consent_changes, "
    "consent_newest, machine_consent TO ";

const char* const kSessionSettings =
    "SET default_transaction_read_only = on; SET statement_timeout = '10s'; "
    "SET TIME ZONE 'UTC'";

const char* const kCanWrite =
    "SELECT has_table_privilege(current_user, 'events', 'INSERT') OR "
    "       has_table_privilege(current_user, 'events', 'UPDATE') OR "
    "       has_table_privilege(current_user, 'events', 'DELETE')";

// The last filed record is the one of the highest id (ids are given in filing order): the
// primary key finds it at once, where max(received_at) would read the table (received_at has
// a block range index only, which max() cannot use).
#define LAST_FILED "(SELECT received_at FROM events ORDER BY id DESC LIMIT 1)"

const char* const kTotals =
    "SELECT (SELECT count(*) FROM machines), (SELECT count(*) FROM applications), "
    "       (SELECT count(*) FROM data_classes), "
    "       (SELECT greatest(reltuples, 0)::bigint FROM pg_class WHERE oid = 'events'::regclass), "
    "       to_char(" LAST_FILED ", 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

// A machine's newest stored and filed records are looked for among the last records of its
// five newest sessions: a few index probes per machine, whatever the size of events.
const char* const kMachines =
    "SELECT m.machine_id, to_char(m.first_seen, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "       to_char(last.stored, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "       to_char(last.filed, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "       coalesce(extract(epoch FROM last.filed - last.stored), 0)::bigint, "
    "       coalesce(extract(epoch FROM now() - last.filed), 0)::bigint "
    "FROM (SELECT * FROM machines ORDER BY id DESC LIMIT $1) m "
    "LEFT JOIN LATERAL ("
    "  SELECT max(e.stored_at) AS stored, max(e.received_at) AS filed "
    "  FROM (SELECT s.id FROM sessions s WHERE s.machine_id = m.id ORDER BY s.id DESC LIMIT 5) s "
    "  CROSS JOIN LATERAL (SELECT stored_at, received_at FROM events e "
    "                      WHERE e.session_id = s.id ORDER BY e.record_number DESC LIMIT 1) e"
    ") last ON true "
    "ORDER BY last.filed DESC NULLS LAST, m.machine_id";

const char* const kDataClasses =
    "SELECT a.name, d.class_id, d.version, d.name FROM data_classes d "
    "JOIN applications a ON a.id = d.application_id "
    "ORDER BY a.name, d.class_id, d.version LIMIT $1";

const char* const kDaily =
    "SELECT to_char(t.day, 'YYYY-MM-DD'), a.name, d.class_id, d.version, t.n "
    "FROM (SELECT date_trunc('day', stored_at) AS day, data_class_id, count(*) AS n "
    "      FROM events WHERE stored_at >= $1::timestamptz AND stored_at < $2::timestamptz "
    "      GROUP BY 1, 2) t "
    "JOIN data_classes d ON d.id = t.data_class_id "
    "JOIN applications a ON a.id = d.application_id "
    "ORDER BY 1, 2, 3, 4 LIMIT $3";

const char* const kDailyFiledBetween =
    "SELECT to_char(date_trunc('day', stored_at), 'YYYY-MM-DD'), data_class_id, count(*) "
    "FROM events WHERE received_at >= $1::timestamptz AND received_at < $2::timestamptz "
    "GROUP BY 1, 2";

// $1: the watermark so far, which never moves back; $2 the margin in seconds.
const char* const kSettledUntil =
    "SELECT greatest($1::timestamptz, now() - interval '1 second' * $2::int)::text";

const char* const kDataClassNames =
    "SELECT d.id, a.name, d.class_id, d.version FROM data_classes d "
    "JOIN applications a ON a.id = d.application_id";

const char* const kHasConsent = "SELECT to_regclass('consent_newest') IS NOT NULL";

// consent_newest holds one row a machine, its newest change, kept by the collectors. The
// counts of all machines (at most 27 rows, application null) come first, so that the limit
// only ever cuts applications.
const char* const kConsent =
    "SELECT application, marketing, support, product_enhancement, count(*), "
    "       to_char(max(changed_at), 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), grouping(application) "
    "FROM consent_newest "
    "GROUP BY GROUPING SETS ((marketing, support, product_enhancement), "
    "                        (application, marketing, support, product_enhancement)) "
    "ORDER BY 7 DESC, 5 DESC, 1, 2, 3, 4 LIMIT $1";

const char* const kHealth =
    "SELECT to_char(last.at, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "       coalesce(extract(epoch FROM now() - last.at), 0)::bigint, "
    "       (SELECT count(*) FROM events WHERE received_at > now() - interval '5 minutes'), "
    "       (SELECT count(*) FROM events WHERE received_at > now() - interval '1 hour'), "
    "       to_char(now(), 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
    "FROM (SELECT " LAST_FILED " AS at) last";

#undef LAST_FILED

}  // namespace FleetView
}  // namespace Zelvo
