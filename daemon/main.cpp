// zelvo-analyticsd: the local analytics service.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/commands/analytics_service.h"
#include "daemon/config/options.h"
#include "daemon/engine/memory_budget.h"
#include "daemon/engine/server.h"
#include "daemon/engine/socket_source.h"
#include "daemon/forward/forwarder.h"
#include "daemon/forward/metrics.h"
#include "daemon/forward/otlp.h"
#include "daemon/os/listener.h"
#include "daemon/os/notify.h"
#include "daemon/os/process.h"
#include "daemon/policy/policy.h"
#include "daemon/policy/reload.h"
#include "daemon/storage/storage.h"
#include "daemon/store/database_lock.h"
#include "daemon/store/paths.h"
#include "log/log.h"
#include "platform/calendar.h"
#include "platform/os_info.h"
#include "platform/system_error.h"
#include "protocol/markers.h"
#include "rpc/endpoint.h"
#include "text/utf8.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "0.0.0"
#endif

namespace Daemon = Zelvo::Analytics::Daemon;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

std::atomic<Daemon::Server*> g_server{nullptr};

int Fail(const std::string& error) {
  std::fprintf(stderr, "zelvo-analyticsd: %s\n", error.c_str());
  return kExitFailure;
}

// Set by a stop signal that comes before the server runs; the server then stops at once.
std::atomic<bool> g_stopEarly{false};

void OnStopSignal(int) {
  Daemon::Server* server = g_server.load();
  if (server != nullptr) {
    server->Stop();
  } else {
    g_stopEarly = true;
  }
}

// The signal mask of the event loop's wait: the main thread's, with the stop signals let
// through (SIGHUP stays blocked: it is the reloader's). Everywhere else they are blocked.
sigset_t g_loopMask;

// SIGTERM and SIGINT stop the service, from the first moment on (the endpoint answers before
// the server runs). They are blocked in the main thread, and so in every thread it starts,
// and taken only while the event loop waits (MakeSocketSource's waitMask): a signal that
// comes before then waits for the loop, which then stops at once. (A stop signal taken by a
// worker could wait there unseen: sanitizers run a handler only at the thread's next call.)
void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, &g_loopMask);
  sigdelset(&g_loopMask, SIGTERM);
  sigdelset(&g_loopMask, SIGINT);
}

// Creates the directory that holds path (and its missing parents) with mode 0700.
bool MakeParentDirectories(const std::string& path, std::string* error) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string dir = path.substr(0, slash);
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Zelvo::Analytics::Platform::SystemErrorText("cannot create " + part, errno);
      return false;
    }
  }
  return true;
}

// More descriptors than the usual 1024, so that many clients can be served at once.
void RaiseDescriptorLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t target = static_cast<rlim_t>(wanted + 64);
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? target : std::min(target, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Detaches from the terminal. The parent returns only in the child; the original process
// waits until the child reports on readyFd (a pipe) that it serves, and exits with its
// status, so that a failure to start is still reported to whoever started the service.
int Detach(int* readyFd) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Fail(Zelvo::Analytics::Platform::SystemErrorText("pipe", errno));
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return Fail(Zelvo::Analytics::Platform::SystemErrorText("fork", errno));
  }
  if (child > 0) {
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
    }
    if (report == "ok") std::_Exit(0);
    std::fprintf(stderr, "zelvo-analyticsd: %s\n",
                 report.empty() ? "the service ended while starting" : report.c_str());
    std::_Exit(kExitFailure);
  }
  ::close(pipeFds[0]);
  ::setsid();
  // A second fork, so that the service is no session leader and never gets a terminal.
  const pid_t grandchild = ::fork();
  if (grandchild < 0) std::_Exit(kExitFailure);
  if (grandchild > 0) std::_Exit(0);
  if (::chdir("/") != 0) {
    // Nothing depends on the working directory; staying where we are is harmless.
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  *readyFd = pipeFds[1];
  return -1;
}

// Where the log goes: --log-file; stderr in the foreground; syslog when detached, or a file
// in the state directory when this machine has no syslog (a container, say), so that the
// log is never lost. Done before detaching, so that an error still reaches the terminal.
bool SetUpLog(const Daemon::Options& options, std::string* error) {
  std::string file = options.logFile;
  if (file.empty() && !options.foreground) {
    if (Daemon::SyslogAvailable()) {
      Daemon::ConfigureLog(Daemon::LogSink::kSyslog, options.logLevel);
      return true;
    }
    file = Daemon::DefaultLogPath();
    if (file.empty()) {
      *error = "no syslog here, and neither XDG_STATE_HOME nor HOME is set; use --log-file";
      return false;
    }
    if (!MakeParentDirectories(file, error)) return false;
  }
  if (file.empty()) {
    Daemon::ConfigureLog(Daemon::LogSink::kStderr, options.logLevel);
    return true;
  }
  return Daemon::ConfigureLogFile(file, options.logLevel, error);
}

void Report(int readyFd, const std::string& text) {
  if (readyFd < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(readyFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(readyFd);
}

// What the service sets up before it serves.
struct Startup {
  Daemon::Policy policy;
  Daemon::PolicyRead policyRead = Daemon::PolicyRead::kDefaults;
  std::string database;
  std::string endpointDir;
  std::unique_ptr<Daemon::EndpointListener> listener;
  std::unique_ptr<Daemon::DatabaseLock> databaseLock;
  std::unique_ptr<Daemon::Storage> storage;
  std::unique_ptr<Daemon::Forwarder> forwarder;    // with --forward-nats or --forward-otlp
  std::unique_ptr<Daemon::MetricsServer> metrics;  // with --metrics
  // A second connection, for reading the consent record while the first writes batches.
  std::unique_ptr<Daemon::Storage> consentReader;
};

Daemon::PolicySource PolicySourceOf(const Daemon::Options& options) {
  return Daemon::PolicySource{options.policy, options.policyIsDefault};
}

// -1 to go on, else the exit status (help, version, a usage error).
int ReadCommandLine(int argc, char** argv, Daemon::Options* options) {
  std::string error;
  switch (Daemon::ParseOptions(argc, argv, options, &error)) {
    case Daemon::ParseOutcome::kHelp:
      std::fputs(Daemon::UsageText(Daemon::ForwardingAvailable()).c_str(), stdout);
      return 0;
    case Daemon::ParseOutcome::kVersion:
      std::printf("zelvo-analyticsd %s\n", ZELVO_VERSION);
      return 0;
    case Daemon::ParseOutcome::kError:
      std::fprintf(stderr, "zelvo-analyticsd: %s\nTry 'zelvo-analyticsd --help'.\n", error.c_str());
      return kExitUsage;
    case Daemon::ParseOutcome::kRun:
      break;
  }
  // The service leaves its working directory when it detaches: every path it keeps is made
  // absolute first.
  options->database = Daemon::AbsolutePath(options->database);
  if (options->policy.empty()) {
    options->policy = Daemon::DefaultPolicyPath();
    options->policyIsDefault = true;
  }
  options->policy = Daemon::AbsolutePath(options->policy);
  options->logFile = Daemon::AbsolutePath(options->logFile);  // reopened on SIGHUP, after chdir
  return -1;
}

// The policy, the database's path and directory, the endpoint's directory. -1 to go on, else
// the exit status.
int Prepare(const Daemon::Options& options, Startup* startup) {
  std::string error;
  startup->policyRead = Daemon::ReadPolicy(PolicySourceOf(options), &startup->policy, &error);
  if (startup->policyRead == Daemon::PolicyRead::kRefused) {
    return Fail("policy " + options.policy + ": " + error);
  }
  startup->database = options.database.empty() ? Daemon::DefaultDatabasePath() : options.database;
  if (startup->database.empty()) {
    std::fprintf(stderr, "zelvo-analyticsd: neither XDG_STATE_HOME nor HOME is set; use --db\n");
    return kExitUsage;
  }
  if (!MakeParentDirectories(startup->database, &error)) return Fail(error);
  startup->endpointDir = Daemon::AbsolutePath(
      options.endpointDir.empty() ? Zelvo::Parlen::Wire::EndpointDirectory() : options.endpointDir);
  if (!Daemon::PrepareEndpointDirectory(startup->endpointDir, &error)) return Fail(error);
  return -1;
}

// The endpoint and the database, held by this instance alone: the endpoint first, so that a
// second service on the same endpoint is told that first. Nothing listens yet.
bool Reserve(Startup* startup) {
  std::string error;
  const std::string endpointName =
      Zelvo::Text::EncodeUtf8Replacing(Zelvo::Analytics::Protocol::kEndpointName);
  startup->listener = Daemon::EndpointListener::Reserve(startup->endpointDir, endpointName, &error);
  if (startup->listener) {
    startup->databaseLock = Daemon::DatabaseLock::Acquire(startup->database, &error);
  }
  if (startup->databaseLock) return true;
  Fail(error);
  return false;
}

// The database, then the endpoint: a client that can connect is served. A failure is logged
// and reported on readyFd.
bool OpenAndListen(Startup* startup, int readyFd) {
  const std::wstring startTime = Zelvo::Analytics::Platform::UtcTimeText(
      Zelvo::Analytics::Platform::SystemClock().NowSeconds());
  std::string error;
  startup->storage = Daemon::Storage::Open(startup->database, startTime, &error);
  if (startup->storage) {
    startup->consentReader = Daemon::Storage::Open(startup->database, startTime, &error);
  }
  if (startup->consentReader && startup->listener->Listen(&error)) return true;
  Daemon::LogError(error);
  Report(readyFd, error);
  return false;
}

// With --forward-nats or --forward-otlp, the forwarding thread (it connects on its own: the
// service does not wait for the network). A failure is logged and reported on readyFd.
bool StartForwarding(const Daemon::Options& options, Startup* startup, int readyFd) {
  if (options.forwardNats.empty() && options.forwardOtlp.empty()) return true;
  const std::string machineId = Zelvo::Text::EncodeUtf8Replacing(
      startup->policy.device.serialNumber.value_or(Zelvo::Analytics::Platform::MachineId()));
  std::string error;
  if (!options.forwardOtlp.empty()) {
    Daemon::OtlpForwardSettings otlp;
    otlp.url = options.forwardOtlp;
    otlp.policy = startup->policy.forward;
    otlp.machineId = machineId;
    otlp.database = startup->database;
    otlp.osType = "linux";
    otlp.version = ZELVO_VERSION;
    startup->forwarder = Daemon::StartOtlpForwarder(otlp, &error);
  } else {
    Daemon::ForwardSettings forward;
    forward.servers = options.forwardNats;
    forward.policy = startup->policy.forward;
    forward.machineId = machineId;
    forward.database = startup->database;
    startup->forwarder = Daemon::StartForwarder(forward, &error);
  }
  if (startup->forwarder) return true;
  error = "forwarding: " + error;
  Daemon::LogError(error);
  Report(readyFd, error);
  return false;
}

// After a reload: the limits now in force, recorded on a connection of the calling thread's
// own.
void RecordReloadedLimits(const std::string& database, const Daemon::AnalyticsService& service) {
  std::string error;
  const std::unique_ptr<Daemon::Storage> writer =
      Daemon::Storage::Open(database,
                            Zelvo::Analytics::Platform::UtcTimeText(
                                Zelvo::Analytics::Platform::SystemClock().NowSeconds()),
                            &error);
  if (!writer) {
    Daemon::LogWarning("storage: cannot record the retention limits in force: " + error);
    return;
  }
  service.RecordLimitsWith(writer.get());
}

Daemon::ServiceEnvironment EnvironmentOf(const Daemon::Options& options, Startup* startup) {
  Daemon::ServiceEnvironment environment;
  environment.executableOf = Daemon::ProcessExecutable;
  environment.machineId = Zelvo::Analytics::Platform::MachineId();
  environment.keptForReuse = Daemon::KeptForReuse(options.maxMemoryMb * 1024 * 1024);
  environment.maxDbMb = options.maxDbMb;
  environment.keepDays = options.keepDays;
  environment.forwarding = !options.forwardNats.empty() || !options.forwardOtlp.empty();
  Daemon::DatabaseLock* lock = startup->databaseLock.get();
  environment.publishWriteState = [lock](const std::string& state) {
    lock->RecordWriteState(state);
  };
  if (Daemon::Forwarder* forwarder = startup->forwarder.get()) {
    environment.forwardRecordLimit = [forwarder] { return forwarder->MaxRecordBytes(); };
  }
  return environment;
}

// The log's line of a service that starts serving path.
void LogServing(const Daemon::Options& options, const Startup& startup, const std::string& path) {
  Daemon::LogInfo(
      "zelvo-analyticsd " ZELVO_VERSION " serving " + path + ", database " + startup.database +
      (startup.policyRead == Daemon::PolicyRead::kRead
           ? ", policy " + options.policy
           : ", no policy" + (options.policy.empty() ? std::string() : " at " + options.policy) +
                 " (every application of this user)") +
      ", memory budget " + std::to_string(options.maxMemoryMb) + " MiB");
}

// Serves until a stop signal; reports the start on readyFd.
int Serve(const Daemon::Options& options, Startup* startup, int readyFd) {
  RaiseDescriptorLimit(options.maxConnections);
  Daemon::AnalyticsService service(std::move(startup->policy), startup->storage.get(),
                                   EnvironmentOf(options, startup));
  service.SetConsentReader(startup->consentReader.get());
  // For the database's readers: the limits in force now (the storage thread has not started),
  // and after each reload on a connection of the reloader's own.
  service.RecordLimitsWith(startup->storage.get());
  Daemon::Server server(Daemon::MakeSocketSource(startup->listener->Fd(), &g_loopMask), &service,
                        Daemon::ServerOptionsOf(options));
  g_server = &server;
  if (g_stopEarly) server.Stop();

  const std::string& path = startup->listener->Path();
  LogServing(options, *startup, path);
  Report(readyFd, "ok");
  startup->databaseLock->RecordHolder();  // the pid has changed if the service detached
  Daemon::NotifyReady("serving " + path);
  const std::string database = startup->database;
  Daemon::HangupReloader reloader(PolicySourceOf(options), [&service, database](Daemon::Policy p) {
    service.ReplacePolicy(std::move(p));
    RecordReloadedLimits(database, service);
  });

  std::string error;
  const bool served = server.Run(&error);
  g_server = nullptr;
  Daemon::NotifyStopping();
  startup->listener->Close();
  startup->metrics.reset();
  if (startup->forwarder) startup->forwarder->Stop();
  if (!served) {
    Daemon::LogError(error);
    return kExitFailure;
  }
  Daemon::LogInfo("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Daemon::Options options;
  if (const int status = ReadCommandLine(argc, argv, &options); status >= 0) return status;

  // Request and reply buffers of more than a few hundred KiB come from the system and go back
  // to it when freed, so that what the memory budget counts is what the process holds (with
  // glibc's sliding threshold, freed buffers of up to 32 MiB would stay in the heap).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);

  // Everything the service creates (directories, socket, database) is its user's alone.
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGHUP waits for the reloader's thread (it would end the process otherwise).
  Daemon::HangupReloader::BlockHangup();
  InstallStopSignals();

  Startup startup;
  if (const int status = Prepare(options, &startup); status >= 0) return status;
  if (!Reserve(&startup)) return kExitFailure;
  std::string error;
  if (!SetUpLog(options, &error)) return Fail(error);
  // The database is opened only after detaching: SQLite's locks do not pass to a child.
  int readyFd = -1;
  if (!options.foreground) {
    const int status = Detach(&readyFd);
    if (status >= 0) return status;
  }
  if (!OpenAndListen(&startup, readyFd)) return kExitFailure;
  if (!StartForwarding(options, &startup, readyFd)) return kExitFailure;
  if (!options.metrics.empty()) {
    startup.metrics =
        Daemon::ServeMetrics(options.metrics, startup.database, startup.forwarder.get(), &error);
    if (!startup.metrics) {
      error = "--metrics: " + error;
      Daemon::LogError(error);
      Report(readyFd, error);
      return kExitFailure;
    }
  }
  return Serve(options, &startup, readyFd);
}
