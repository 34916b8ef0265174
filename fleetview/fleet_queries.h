// Every SQL text of the fleet view, in one place (fleet_queries.cpp), so that a change of the
// collector's schema is met in one file. The view reads the collector's tables machines,
// applications, data_classes, sessions, events and consent_changes (docs/fleet.md) under a
// read-only role.
#ifndef ZELVO_FLEETVIEW_FLEET_QUERIES_H_
#define ZELVO_FLEETVIEW_FLEET_QUERIES_H_

namespace Zelvo {
namespace FleetView {

// Run by the database's owner (zelvo-analytics-fleet-view --prepare ROLE), one statement at a
// time: the indexes the view's queries use, built without blocking the collectors.
extern const char* const kPrepareIndexes[];
extern const int kPrepareIndexCount;
// "GRANT SELECT ON <the tables> TO " followed by the role, quoted by the caller.
extern const char* const kGrantSelect;

// Run at the start of each of the view's connections.
extern const char* const kSessionSettings;
// Whether the connection's role may change the events table ("t" or "f").
extern const char* const kCanWrite;

// Machines, applications, data-class versions, the estimated count of events, the newest
// filed record's time.
extern const char* const kTotals;
// $1 limit: the newest machines, each with its newest stored and filed record.
extern const char* const kMachines;
// $1 limit: the data-class versions by application.
extern const char* const kDataClasses;
// $1 from, $2 to (timestamps), $3 limit: records per UTC day (by the device's storing time)
// per application, data class and version.
extern const char* const kDaily;
// The per-day counts kept by the view (FleetData): $1 and $2 bound received_at (timestamps;
// "-infinity" and "infinity" allowed): records per UTC day of storing and data_class_id, of
// the records filed in [$1, $2).
extern const char* const kDailyFiledBetween;
// $1 the watermark so far, $2 a margin in seconds: the watermark below which the kept counts
// are settled, the server's time less a margin longer than a collector's transaction (a row's
// received_at is its transaction's start), never before $1.
extern const char* const kSettledUntil;
// Every data-class version with its application's name, by id (the kept counts' labels).
extern const char* const kDataClassNames;
// Whether the collector's schema holds consent ("t" or "f"; a collector of before consent
// forwarding made none).
extern const char* const kHasConsent;
// $1 limit of rows: the machines by the three permissions of their newest consent change (the
// application null, grouping 1), then by the application that made it and the permissions
// (grouping 0), with the newest change among them (one row a machine is read).
extern const char* const kConsent;
// The collector's health as the database shows it: the last filed record (the highest id),
// records filed in the last five minutes and the last hour, the server's time.
extern const char* const kHealth;

}  // namespace FleetView
}  // namespace Zelvo

#endif  // ZELVO_FLEETVIEW_FLEET_QUERIES_H_
