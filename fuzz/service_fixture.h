// What the service's fuzz targets share: a scratch directory (memory-backed where there is
// one, since the service syncs every commit), the service's storage in it, and the
// environment the command handling reads. The fixture lives until the process ends; its
// files go with it.
#ifndef ZELVO_FUZZ_SERVICE_FIXTURE_H_
#define ZELVO_FUZZ_SERVICE_FIXTURE_H_

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "daemon/commands/analytics_service.h"
#include "daemon/storage/storage.h"
#include "log/log.h"

namespace ServiceFuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

struct ScratchStorage {
  explicit ScratchStorage(const std::string& name) {
    Zelvo::Analytics::Daemon::ConfigureLog(Zelvo::Analytics::Daemon::LogSink::kNone,
                                           Zelvo::Analytics::Daemon::LogLevel::kError);
    std::string shm = "/dev/shm/zelvo-" + name + "-XXXXXX";
    std::string tmp = "/tmp/zelvo-" + name + "-XXXXXX";
    const char* dir = ::mkdtemp(shm.data());
    if (!dir) dir = ::mkdtemp(tmp.data());
    Check(dir != nullptr);
    directory = dir;
    static std::string removeAtExit;
    removeAtExit = directory;
    std::atexit([] { std::system(("rm -rf '" + removeAtExit + "'").c_str()); });
    std::string error;
    storage = Zelvo::Analytics::Daemon::Storage::Open(directory + "/fuzz.db",
                                                      L"2024-01-01T00:00:00Z", &error);
    Check(storage != nullptr);
  }

  // A machine id and a fixed executable for every peer.
  static Zelvo::Analytics::Daemon::ServiceEnvironment Environment() {
    Zelvo::Analytics::Daemon::ServiceEnvironment env;
    env.machineId = L"fuzz-machine";
    env.executableOf = [](pid_t) { return std::optional<std::string>("/usr/bin/fuzz-app"); };
    return env;
  }

  std::string directory;
  std::unique_ptr<Zelvo::Analytics::Daemon::Storage> storage;
};

}  // namespace ServiceFuzz

#endif  // ZELVO_FUZZ_SERVICE_FIXTURE_H_
