/*
 * Runs Storage against real SQLite files, each in a temporary directory that goes when the test
 * ends. State is written through Storage and read back through it, through a second connection in
 * the same process (Query), or through the sqlite3 shell in another process. Those other
 * connections see only committed data, so a test releases its outermost savepoint, commits or
 * rolls back before it queries. The times are mostly short texts such as "t0" or "r7", which lets
 * an expected row show which call supplied each value.
 */
#include "daemon/storage/storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace Zelvo::Analytics::Daemon {
namespace {

// Owns a fresh directory for one test. Declare it before any Storage: locals are destroyed in
// reverse order, so the database is then closed before its directory is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zelvo-storage-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Removing the whole directory also takes the -wal and -shm files that SQLite keeps beside a
  // database.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Builds a field whose name follows from its id: "x" is named "name of x". nullable is a text, not
// a bool, and is "true" unless given.
DataClass::DataClassFieldInfo Field(const wchar_t* id, const wchar_t* type,
                                    const wchar_t* nullable = L"true") {
  DataClass::DataClassFieldInfo f;
  f.id = id;
  f.name = std::wstring(L"name of ") + id;
  f.type = type;
  f.nullable = nullable;
  return f;
}

// Runs one statement on a connection of its own and returns the rows as text: columns joined by
// "|", each row ended by a newline, SQL null as "NULL". A row of 1 and null gives "1|NULL\n", and
// no rows give an empty string. A statement that does not compile gives "error: " and SQLite's
// message, so a missing table shows up as a mismatch in the comparison.
std::string Query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path is an error and does not leave a new, empty database
  // behind.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += "|";
        const auto* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += "\n";
    }
  } else {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(StorageTest, CreatesSchemaInWalModeWithDefaultConsent) {
  TempDir dir;
  std::string error;
  auto storage = Storage::Open(dir.File("a.db"), L"2024-01-31T17:45:02Z", &error);
  ASSERT_TRUE(storage) << error;
  // Journal mode WAL is recorded in the database file, so a connection that never set it reports
  // it too.
  EXPECT_EQ(Query(dir.File("a.db"), "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Query(dir.File("a.db"), "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
  const ConsentRow consent = storage->Consent();
  EXPECT_EQ(consent.marketing, L"Unknown");
  EXPECT_EQ(consent.support, L"Unknown");
  EXPECT_EQ(consent.productEnhancement, L"Unknown");
  EXPECT_EQ(consent.timestamp, L"2024-01-31T17:45:02Z");
}

TEST(StorageTest, RefusesANewerSchema) {
  TempDir dir;
  {
    sqlite3* db = nullptr;
    sqlite3_open(dir.File("b.db").c_str(), &db);
    // Setting user_version writes the database header, so Open finds an existing file of version
    // 99, above kSchemaVersion.
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string error;
  EXPECT_FALSE(Storage::Open(dir.File("b.db"), L"t", &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST(StorageTest, KeepsWhatWasCommittedAcrossReopening) {
  TempDir dir;
  const std::string path = dir.File("c.db");
  std::string error;
  std::int64_t classRow = 0;
  {
    auto storage = Storage::Open(path, L"t0", &error);
    ASSERT_TRUE(storage) << error;
    // No Begin() came before, so this savepoint is the outermost transaction, and its Release() is
    // what commits the block.
    Storage::Savepoint unit(storage.get());
    const std::int64_t app = storage->ApplicationId(L"App\u00e9", L"t1");
    // A second call with the same name has to find the first row: the later time may update it but
    // must not make another.
    EXPECT_EQ(storage->ApplicationId(L"App\u00e9", L"t2"), app);
    RegisteredDataClass dc;
    dc.classId = L"clicks";
    dc.version = L"1";
    dc.name = L"Clicks";
    dc.fields = {Field(L"x", L"integer", L"false"), Field(L"label", L"string(8)")};
    classRow = storage->InsertDataClass(app, dc, L"t1");
    SessionFacts facts;
    facts.sessionId = L"S1";
    facts.sessionNumber = 3;
    const std::int64_t session = storage->InsertSession(app, facts, L"t1");
    storage->InsertEvent(session, 0, classRow, L"20240131T174502", L"{\"clicks\":{}}", L"t1");
    storage->SetRecordsReceived(session, 1);
    storage->AddDailyEvents(app, L"2024-01-31", 1);
    // Counts for the same day add up: 1 and then 2 are read back as 3 after reopening.
    storage->AddDailyEvents(app, L"2024-01-31", 2);
    unit.Release();
  }
  // The first Storage was destroyed with its block, so what follows is read from the file and not
  // from definitions cached in memory.
  auto storage = Storage::Open(path, L"t9", &error);
  ASSERT_TRUE(storage) << error;
  const std::int64_t app = storage->ApplicationId(L"App\u00e9", L"t3");
  auto dc = storage->FindDataClass(app, L"clicks", L"1");
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->rowId, classRow);
  // An assertion rather than an expectation, since front() and back() on an empty container are
  // undefined.
  ASSERT_EQ(dc->fields.size(), 2u);
  EXPECT_EQ(dc->fields.front().id, L"x");
  EXPECT_EQ(dc->fields.front().nullable, L"false");
  EXPECT_EQ(dc->fields.back().type, L"string(8)");
  EXPECT_FALSE(storage->FindDataClass(app, L"clicks", L"2"));
  auto session = storage->FindSession(app, L"S1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->recordsReceived, 1);
  EXPECT_EQ(storage->StoredRecord(session->rowId, 0), std::wstring(L"{\"clicks\":{}}"));
  // Positions count from 0, so with one record received the next position, 1, is still empty.
  EXPECT_FALSE(storage->StoredRecord(session->rowId, 1));
  EXPECT_EQ(storage->DailyEvents(app, L"2024-01-31"), 3);
  EXPECT_EQ(storage->DailyEvents(app, L"2024-02-01"), 0);
  // The row shows names in place of row numbers, and the name's U+00E9 comes out as its UTF-8
  // bytes c3 a9.
  EXPECT_EQ(Query(path, "SELECT application, session_id, data_class, event_time FROM event_list"),
            "App\xc3\xa9|S1|clicks|20240131T174502\n");
}

// Reads the names of the applications in another program, the sqlite3 shell, as a user or
// the CLI would: it opens, reads and closes the database while the service has it open.
std::string NamesFromAnotherProcess(const std::string& path) {
  // The shell prints one name to a line, in name order, which is the form the caller's expected
  // text has.
  const std::string command =
      "sqlite3 '" + path + "' 'SELECT name FROM applications ORDER BY name'";
  // A child process is essential here: POSIX file locks belong to a process, so a second
  // connection inside the test would not notice that the first one's locks were gone.
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return "popen failed";
  std::string names;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) names.append(buffer, n);
  ::pclose(out);
  return names;
}

// The service opens its database more than once (its storage, the consent reader, the
// reloader's connection): opening another connection must not drop the first one's locks, or
// a reader in another process takes itself for the last, deletes the write-ahead log, and
// what the service commits after that is in a file no one else can see.
TEST(StorageTest, AReaderElsewhereSeesWhatIsCommittedWhileTheServiceHasItOpen) {
  TempDir dir;
  const std::string path = dir.File("w.db");
  std::string error;
  // The temporary Storage is closed within this statement, so the next Open meets an existing
  // database that nobody holds open.
  ASSERT_TRUE(Storage::Open(path, L"t0", &error)) << error;  // made by an earlier run
  auto storage = Storage::Open(path, L"t1", &error);
  ASSERT_TRUE(storage) << error;
  // Never used for reading: that it was opened, and stays open, is the condition under test.
  auto consentReader = Storage::Open(path, L"t1", &error);
  ASSERT_TRUE(consentReader) << error;
  const wchar_t* names[] = {L"First", L"Second", L"Third"};
  std::string expected;
  // Several rounds are needed, because the harm would be done when one round's shell closes the
  // database and seen only in the next round's commit. The names are already in alphabetical
  // order, so appending each to expected matches the query's ORDER BY.
  for (const wchar_t* name : names) {
    Storage::Savepoint unit(storage.get());
    storage->ApplicationId(name, L"t2");
    unit.Release();
    // Narrows each wchar_t to a char, which is right only for ASCII names.
    expected += std::string(name, name + std::wcslen(name)) + "\n";
    EXPECT_EQ(NamesFromAnotherProcess(path), expected);
  }
}

// Size in bytes, or -1 when the file cannot be examined, so a missing file fails a greater-than
// check.
long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A commit leaves its pages in the write-ahead log, however many; CheckpointWhenDue copies
// them into the database once there are enough of them.
TEST(StorageTest, TheLogIsCheckpointedWhenDueNotInsideTheCommit) {
  TempDir dir;
  const std::string path = dir.File("w.db");
  std::string error;
  auto storage = Storage::Open(path, L"t0", &error);
  ASSERT_TRUE(storage) << error;
  {
    Storage::Savepoint unit(storage.get());
    const std::int64_t app = storage->ApplicationId(L"App", L"t1");
    RegisteredDataClass dc;
    dc.classId = L"c";
    dc.version = L"1";
    dc.name = L"C";
    const std::int64_t classRow = storage->InsertDataClass(app, dc, L"t1");
    SessionFacts facts;
    facts.sessionId = L"S";
    const std::int64_t session = storage->InsertSession(app, facts, L"t1");
    // Each record has 2014 characters, so 3000 of them are 6,042,000 bytes of text before the
    // other columns and the page overhead. The size checks below put the bound at 6 << 20, or
    // 6,291,456.
    const std::wstring record = L"{\"c\":{\"x\":\"" + std::wstring(2000, L'x') + L"\"}}";
    for (int i = 0; i < 3000; ++i) {
      storage->InsertEvent(session, i, classRow, L"20240131T174502", record, L"t1");
    }
    unit.Release();
  }
  const long long before = FileSize(path);
  EXPECT_GT(FileSize(path + "-wal"), 6ll << 20);
  EXPECT_LT(before, 1ll << 20);  // nothing was copied by the commit
  storage->CheckpointWhenDue();
  // No other connection is reading at this point, so the passive checkpoint can copy the whole
  // log.
  EXPECT_GT(FileSize(path), 6ll << 20);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM events"), "3000\n");
}

TEST(StorageTest, UndoneSavepointLeavesTheRestOfTheGroup) {
  TempDir dir;
  const std::string path = dir.File("d.db");
  std::string error;
  auto storage = Storage::Open(path, L"t0", &error);
  ASSERT_TRUE(storage) << error;
  // With a transaction already open, the savepoints below are nested: releasing one commits
  // nothing until Commit().
  storage->Begin();
  {
    Storage::Savepoint kept(storage.get());
    storage->ApplicationId(L"kept", L"t");
    kept.Release();
  }
  {
    // Left without Release(), so its destructor takes back this name and leaves the one before it
    // in place.
    Storage::Savepoint undone(storage.get());
    storage->ApplicationId(L"undone", L"t");
  }
  storage->Commit();
  EXPECT_EQ(Query(path, "SELECT name FROM applications"), "kept\n");

  // On its own a savepoint is the whole transaction: not released, nothing is kept.
  {
    Storage::Savepoint alone(storage.get());
    storage->ApplicationId(L"alone", L"t");
  }
  EXPECT_FALSE(storage->InTransaction());
  EXPECT_EQ(Query(path, "SELECT name FROM applications"), "kept\n");
}

// A consent change recognisable by its number: odd numbers accept marketing and even ones reject
// it. Change(7) is Accepted, Unknown, Accepted, "t7", "App7".
ConsentRow Change(int i) {
  const std::wstring n = std::to_wstring(i);
  return ConsentRow{i % 2 ? L"Accepted" : L"Rejected", L"Unknown", L"Accepted", L"t" + n,
                    L"App" + n};
}

// Each change of the consent is in the history in the same unit of work as the record itself
// (undone with it), and the history keeps the newest kConsentHistoryRows.
TEST(StorageTest, ConsentHistoryFollowsEveryChangeAndKeepsTheNewest) {
  TempDir dir;
  const std::string path = dir.File("h.db");
  std::string error;
  auto storage = Storage::Open(path, L"t0", &error);
  ASSERT_TRUE(storage) << error;
  const char* kHistory =
      "SELECT marketing, support, product_enhancement, timestamp, consent_source, received_at "
      "FROM consent_history ORDER BY id";
  // A new database already has one history row, its default consent, received at the time given to
  // Open.
  EXPECT_EQ(Query(path, kHistory), "Unknown|Unknown|Unknown|t0|default|t0\n");

  storage->Begin();
  storage->SetConsent(Change(1), L"r1");
  storage->Rollback();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM consent_history"), "1\n");
  EXPECT_EQ(storage->Consent().source, L"default");

  // With the default row, 1005 changes make 1006 rows. Keeping 1000 deletes six, so the oldest
  // left is change 6.
  const int changes = static_cast<int>(kConsentHistoryRows) + 5;
  // One transaction around the loop makes each SetConsent a nested unit, so there is a single
  // durable commit and not 1005.
  storage->Begin();
  for (int i = 1; i <= changes; ++i) storage->SetConsent(Change(i), L"r" + std::to_wstring(i));
  storage->Commit();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM consent_history"),
            std::to_string(kConsentHistoryRows) + "\n");
  // The oldest went (the default and the first five changes); the newest is the record.
  EXPECT_EQ(Query(path,
                  "SELECT consent_source, received_at FROM consent_history ORDER BY id "
                  "LIMIT 1"),
            "App6|r6\n");
  const std::string last =
      Query(path,
            "SELECT marketing, support, product_enhancement, timestamp, consent_source FROM "
            "consent_history ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(last, Query(path,
                        "SELECT marketing, support, product_enhancement, timestamp, "
                        "consent_source FROM consent"));
  // The literal row is checked as well, because two failed or empty queries would also compare
  // equal.
  EXPECT_EQ(last, "Accepted|Unknown|Accepted|t1005|App1005\n");
}

// A database of schema 2 is brought to 3: its history starts with its current consent
// record (received when it was last changed), and the settings table is there, empty.
TEST(StorageTest, AnOlderDatabaseStartsItsHistoryWithItsCurrentRecord) {
  TempDir dir;
  const std::string path = dir.File("m.db");
  std::string error;
  {
    auto storage = Storage::Open(path, L"t0", &error);
    ASSERT_TRUE(storage) << error;
    // Received at "r7" but changed at "t7": the two differ so that the upgraded history shows
    // which one it took.
    storage->SetConsent(Change(7), L"r7");
  }
  {
    // What schema 2 was: this schema without the tables that 2 -> 3 adds.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE consent_history; DROP TABLE settings; "
                           "PRAGMA user_version=2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The "t9" given here must not appear in the history, since the consent record exists already
  // and is no fresh default.
  auto storage = Storage::Open(path, L"t9", &error);
  ASSERT_TRUE(storage) << error;
  EXPECT_EQ(Query(path, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
  EXPECT_EQ(Query(path,
                  "SELECT marketing, support, product_enhancement, timestamp, consent_source, "
                  "received_at FROM consent_history"),
            "Accepted|Unknown|Accepted|t7|App7|t7\n");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM settings"), "0\n");
  storage->SetSetting(L"keep_days", 7, L"policy", L"t10");
  storage->SetSetting(L"keep_days", 9, L"command line", L"t11");
  // The second call replaced value, source and time under the same name, so one row is left.
  EXPECT_EQ(Query(path, "SELECT * FROM settings"), "keep_days|9|command line|t11\n");
}

TEST(StorageTest, PeerTextIsDataNotSql) {
  TempDir dir;
  const std::string path = dir.File("e.db");
  std::string error;
  auto storage = Storage::Open(path, L"t0", &error);
  ASSERT_TRUE(storage) << error;
  // Pasted into a statement, the quote would end the text literal and the rest would run as SQL;
  // bound as a parameter, it is stored character for character.
  const wchar_t* name = L"x'); DROP TABLE events; --";
  Storage::Savepoint unit(storage.get());
  storage->ApplicationId(name, L"t");
  unit.Release();
  EXPECT_EQ(Query(path, "SELECT name FROM applications"), "x'); DROP TABLE events; --\n");
  // A count of 0 shows that the table still exists; had it been dropped, Query would return an
  // error text.
  EXPECT_EQ(Query(path, "SELECT count(*) FROM events"), "0\n");
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
