# SQLite for the service, the command-line client and their tests: Debian's libsqlite3 on
# Linux; on Windows the amalgamation that scripts/deps fetches (pinned there by version and
# SHA-256) into build/deps/, compiled into a static library here. zelvo_find_sqlite() gives
# the caller's folder the target SQLite::SQLite3 either way.
set(ZELVO_SQLITE_VERSION 3.53.2)
set(ZELVO_SQLITE_AMALGAMATION "${PROJECT_SOURCE_DIR}/build/deps/sqlite-${ZELVO_SQLITE_VERSION}"
    CACHE PATH "Folder holding sqlite3.c and sqlite3.h for the Windows build")
if(WIN32 AND ZELVO_BUILD_DAEMON)
  enable_language(C)
endif()

macro(zelvo_find_sqlite)
  if(WIN32)
    if(NOT TARGET zelvo_sqlite3)
      if(NOT EXISTS "${ZELVO_SQLITE_AMALGAMATION}/sqlite3.c")
        message(FATAL_ERROR "The SQLite ${ZELVO_SQLITE_VERSION} amalgamation is not in "
                            "${ZELVO_SQLITE_AMALGAMATION}; run scripts/deps win32 (or set "
                            "ZELVO_SQLITE_AMALGAMATION, or ZELVO_BUILD_DAEMON=OFF)")
      endif()
      add_library(zelvo_sqlite3 STATIC "${ZELVO_SQLITE_AMALGAMATION}/sqlite3.c")
      target_include_directories(zelvo_sqlite3 SYSTEM PUBLIC "${ZELVO_SQLITE_AMALGAMATION}")
      # Serialized threading as Debian builds it; no loadable extensions, no double-quoted
      # string literals; the JSON functions are part of SQLite itself.
      target_compile_definitions(zelvo_sqlite3 PRIVATE
        SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0
        SQLITE_WIN32_NO_ANSI)
      # Upstream code: built as it is, without our warnings.
      target_compile_options(zelvo_sqlite3 PRIVATE -w)
      add_library(SQLite::SQLite3 ALIAS zelvo_sqlite3)
    endif()
  else()
    find_package(SQLite3 REQUIRED)
  endif()
endmacro()
