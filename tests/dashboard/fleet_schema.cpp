// Makes the collector's schema (collector/pg_store.h's kSchemaSql) in the PostgreSQL database
// of CONNINFO, for the fleet view's test and benchmark, which then fill it with
// fleet_fixture.sql.
//
//   fleet_schema CONNINFO
#include <libpq-fe.h>

#include <cstdio>

#include "collector/pg_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fleet_schema CONNINFO\n");
    return 2;
  }
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "fleet_schema: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return 1;
  }
  PGresult* r = PQexec(conn, Zelvo::Analytics::Collector::kSchemaSql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "fleet_schema: %s", PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(conn);
  return ok ? 0 : 1;
}
