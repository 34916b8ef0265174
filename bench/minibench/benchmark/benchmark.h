// A small stand-in for Google Benchmark, for builds that have no Google Benchmark for their
// target (the 32-bit Windows build, run under Wine). It offers the part of its interface
// that our benchmarks use, with the same meaning: State and its loop, Pause/ResumeTiming,
// ranges, counters, items and bytes per second; Arg, Iterations, Unit, UseRealTime, Name;
// RegisterBenchmark, BENCHMARK, BENCHMARK_MAIN; the flags --benchmark_filter,
// --benchmark_min_time, --benchmark_repetitions (taken, one run each), --benchmark_out and
// --benchmark_out_format=json, whose file has the fields of Google Benchmark's JSON output.
#ifndef ZELVO_BENCH_MINIBENCH_BENCHMARK_H_
#define ZELVO_BENCH_MINIBENCH_BENCHMARK_H_

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace benchmark {

// Registers functions, runs each with a rising iteration count until its measured time is long
// enough, and prints time per iteration, optionally to a JSON file as well. Registration adds
// entries to one program-wide list, and Initialize stores the flags in one shared Options; both
// must be done before RunSpecifiedBenchmarks, which walks the list. For each run RunOne calls the
// function with a new State, whose range-for loop starts and stops the clocks. RunOne then reads
// the times, totals and counters back from that State and turns them into a Result.
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class Counter {
 public:
  enum Flags { kDefaults = 0, kIsRate = 1, kAvgIterations = 2, kInvert = 4 };
  // Implicit on purpose, so that a plain number can be assigned to an entry of State's counters.
  Counter(double v = 0, Flags f = kDefaults) : value(v), flags(f) {}  // NOLINT: as upstream
  double value;
  Flags flags;
};

// An | of two enumerators gives an int, which does not convert back to Flags by itself; kIsRate |
// kInvert gives 5 here, still a Flags.
inline Counter::Flags operator|(Counter::Flags a, Counter::Flags b) {
  return static_cast<Counter::Flags>(static_cast<int>(a) | static_cast<int>(b));
}

// The empty asm takes the value as input, so the compiler has to compute it, and the memory
// clobber makes it finish pending writes. No instruction is added by the asm text itself.
template <typename T>
inline void DoNotOptimize(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}
// Chosen for non-const lvalues. The + marks the value as read and written, so the compiler must
// also assume it changed and can't reuse what it knew about it.
template <typename T>
inline void DoNotOptimize(T& value) {
  asm volatile("" : "+r,m"(value) : : "memory");
}

namespace internal {

// CPU time of the calling thread alone: work a benchmark hands to other threads shows only in the
// real time.
inline double CpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) {
    return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // FILETIME counts units of 100 ns, so 5,000,000 kernel and user ticks together make 0.5 s.
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
#else
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

// The steady clock's epoch is arbitrary; only differences between two calls mean anything.
inline double RealSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace internal

class State {
 public:
  State(std::int64_t iterations, std::vector<std::int64_t> ranges)
      : max_(iterations), ranges_(std::move(ranges)) {}

  // What the loop variable holds: nothing, and never reported as unused.
  struct __attribute__((unused)) Value {};
  struct Iterator {
    State* state;
    std::int64_t left;
    // The comparison does the counting, and ignores its argument. With max_ 3, left goes 3, 2, 1
    // and the body runs three times; the fourth call finds 0, stops the clocks and ends the loop.
    // Stopping here keeps code after the loop out of the measurement.
    bool operator!=(const Iterator&) {
      if (left-- > 0) return true;
      state->finish();
      return false;
    }
    void operator++() {}
    Value operator*() const { return Value(); }
  };
  // A range-for calls this once, so setup written before the loop is not timed.
  Iterator begin() {
    start();
    return Iterator{this, max_};
  }
  Iterator end() { return Iterator{this, 0}; }

  std::int64_t range(std::size_t i = 0) const { return i < ranges_.size() ? ranges_[i] : 0; }
  // The planned count, known before the loop runs, which is why totals such as bytes per iteration
  // times iterations() can be set after it.
  std::int64_t iterations() const { return max_; }
  // Adds the stretch since the last start to the totals. Each pause needs a ResumeTiming before
  // the loop ends, because finish() adds a stretch of its own, measured from the last start.
  void PauseTiming() {
    real_ += internal::RealSeconds() - realStart_;
    cpu_ += internal::CpuSeconds() - cpuStart_;
  }
  void ResumeTiming() { start(); }
  void SetItemsProcessed(std::int64_t n) { items_ = n; }
  void SetBytesProcessed(std::int64_t n) { bytes_ = n; }
  // Keeps the message for RunOne, which then accepts this run whatever its length and prints the
  // message to stderr.
  void SkipWithError(const char* message) { error_ = message; }

  std::map<std::string, Counter> counters;

  // Read by the runner.
  double RealTime() const { return real_; }
  double CpuTime() const { return cpu_; }
  std::int64_t Items() const { return items_; }
  std::int64_t Bytes() const { return bytes_; }
  const std::string& Error() const { return error_; }

 private:
  void start() {
    realStart_ = internal::RealSeconds();
    cpuStart_ = internal::CpuSeconds();
  }
  void finish() { PauseTiming(); }

  std::int64_t max_;
  std::vector<std::int64_t> ranges_;
  double realStart_ = 0, cpuStart_ = 0, real_ = 0, cpu_ = 0;
  std::int64_t items_ = 0, bytes_ = 0;
  std::string error_;
};

namespace internal {

class Benchmark {
 public:
  Benchmark(std::string name, std::function<void(State&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  // Each call adds one more run of the benchmark, with x as its range(0).
  Benchmark* Arg(std::int64_t x) {
    args_.push_back(x);
    return this;
  }
  Benchmark* Iterations(std::int64_t n) {
    iterations_ = n;
    return this;
  }
  Benchmark* Unit(TimeUnit u) {
    unit_ = u;
    return this;
  }
  Benchmark* UseRealTime() {
    realTime_ = true;
    return this;
  }
  Benchmark* Name(const std::string& name) {
    name_ = name;
    return this;
  }

  std::string name_;
  std::function<void(State&)> fn_;
  std::vector<std::int64_t> args_;
  // 0 lets RunOne search for the count; a positive value is run exactly once, as given.
  std::int64_t iterations_ = 0;
  TimeUnit unit_ = kNanosecond;
  // Selects the clock that decides when a run is long enough and that rates are divided by; both
  // times are reported either way.
  bool realTime_ = false;
};

struct Options {
  std::string filter = ".";
  double minTime = 0.5;
  std::string out;
};

// A function-local static is built on first use, so BENCHMARK initializers in several source files
// can register in whatever order they run.
inline std::vector<std::unique_ptr<Benchmark>>& Registry() {
  static std::vector<std::unique_ptr<Benchmark>> registry;
  return registry;
}

inline Options& TheOptions() {
  static Options options;
  return options;
}

// Takes ownership of b. The returned pointer stays good as the list grows, since only the
// unique_ptrs move.
inline Benchmark* Add(Benchmark* b) {
  Registry().emplace_back(b);
  return b;
}

struct Result {
  std::string name;
  std::int64_t iterations;
  double real, cpu;  // per iteration, in the benchmark's unit
  const char* unit;
  std::map<std::string, double> values;  // items_per_second, bytes_per_second, counters
};

// Factor from seconds to the unit: 0.002 s times 1e3 is 2 ms.
inline double UnitScale(TimeUnit u) {
  switch (u) {
    case kSecond:
      return 1;
    case kMillisecond:
      return 1e3;
    case kMicrosecond:
      return 1e6;
    default:
      return 1e9;
  }
}

inline const char* UnitName(TimeUnit u) {
  switch (u) {
    case kSecond:
      return "s";
    case kMillisecond:
      return "ms";
    case kMicrosecond:
      return "us";
    default:
      return "ns";
  }
}

inline Result RunOne(const Benchmark& b, const std::string& name,
                     std::vector<std::int64_t> ranges) {
  std::int64_t n = b.iterations_ > 0 ? b.iterations_ : 1;
  for (;;) {
    // A new State for each try, so times and counters of a shorter try don't leak into the next.
    // The whole function is called again, its setup included.
    State state(n, ranges);
    b.fn_(state);
    const double elapsed = b.realTime_ ? state.RealTime() : state.CpuTime();
    if (b.iterations_ > 0 || elapsed >= TheOptions().minTime || n >= 1000000000 ||
        !state.Error().empty()) {
      Result r{name, n, 0, 0, UnitName(b.unit_), {}};
      const double scale = UnitScale(b.unit_);
      r.real = state.RealTime() / static_cast<double>(n) * scale;
      r.cpu = state.CpuTime() / static_cast<double>(n) * scale;
      if (state.Items() > 0) r.values["items_per_second"] = state.Items() / elapsed;
      if (state.Bytes() > 0) r.values["bytes_per_second"] = state.Bytes() / elapsed;
      for (const auto& c : state.counters) {
        double v = c.second.value;
        // The flags combine in this order, inversion last: 6000 over 1000 iterations gives 6, as a
        // rate over 2 s gives 3, inverted gives 1/3.
        if (c.second.flags & Counter::kAvgIterations) v /= static_cast<double>(n);
        if (c.second.flags & Counter::kIsRate) v /= elapsed;
        if (c.second.flags & Counter::kInvert) v = 1 / v;
        r.values[c.first] = v;
      }
      if (!state.Error().empty())
        std::fprintf(stderr, "%s: %s\n", name.c_str(), state.Error().c_str());
      return r;
    }
    // As upstream: aim at the minimum time with some margin, growing at most tenfold.
    const double multiplier =
        elapsed <= 0 ? 10 : std::min(10.0, TheOptions().minTime * 1.4 / elapsed);
    // With a minimum of 0.5 s, 1000 iterations that took 0.35 s give a multiplier of 0.7 / 0.35 =
    // 2, so 2000 come next; 0.001 s would give 700, held to 10. The n + 1 makes sure the count
    // rises.
    n = std::max(n + 1, static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * multiplier)));
  }
}

inline std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace internal

template <typename F, typename... Args>
internal::Benchmark* RegisterBenchmark(const char* name, F fn, Args&&... args) {
  // The lambda holds copies of fn and args, since it runs long after this call returns, and
  // possibly several times.
  return internal::Add(
      new internal::Benchmark(name, [fn, args...](State& state) { fn(state, args...); }));
}

// Compacts argv in place: recognized flags are dropped, and the program name and the rest move up.
// From "prog --benchmark_filter=x foo" remain "prog foo" and a count of 2.
inline void Initialize(int* argc, char** argv) {
  internal::Options& o = internal::TheOptions();
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    // Returns the text after the flag, or null if a doesn't begin with it. The = belongs to the
    // flag, so --benchmark_out= doesn't match --benchmark_out_format=json.
    auto value = [&](const char* flag) -> const char* {
      const std::size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--benchmark_filter=")) {
      o.filter = v;
    } else if (const char* v = value("--benchmark_min_time=")) {
      o.minTime = std::atof(v);  // "0.5" or "0.5s"
    } else if (const char* v = value("--benchmark_out=")) {
      o.out = v;
    } else if (value("--benchmark_out_format=") || value("--benchmark_repetitions=") ||
               value("--benchmark_format=") || value("--benchmark_counters_tabular=") ||
               value("--benchmark_report_aggregates_only=")) {
      // Only JSON files are written; each benchmark runs once.
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

// Expects the argv that Initialize has compacted; before that, the benchmark flags would be
// reported too.
inline bool ReportUnrecognizedArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    std::fprintf(stderr, "%s: unrecognized argument '%s'\n", argv[0], argv[i]);
  return argc > 1;
}

inline std::size_t RunSpecifiedBenchmarks() {
  const internal::Options& o = internal::TheOptions();
  // Searched for anywhere in the full name, suffixes included, such as "Parse/8/real_time". A
  // malformed pattern throws std::regex_error.
  const std::regex filter(o.filter);
  std::vector<internal::Result> results;
  std::printf("%-48s %15s %15s %12s\n", "Benchmark", "Time", "CPU", "Iterations");
  for (const auto& b : internal::Registry()) {
    std::vector<std::vector<std::int64_t>> runs;
    // Without arguments a benchmark still gets one run, with an empty range list.
    if (b->args_.empty()) runs.push_back({});
    for (std::int64_t a : b->args_) runs.push_back({a});
    for (const auto& ranges : runs) {
      std::string name = b->name_;
      for (std::int64_t r : ranges) name += "/" + std::to_string(r);
      if (b->iterations_ > 0) name += "/iterations:" + std::to_string(b->iterations_);
      if (b->realTime_) name += "/real_time";
      if (!std::regex_search(name, filter)) continue;
      internal::Result r = internal::RunOne(*b, name, ranges);
      std::printf("%-48s %12.4g %-2s %12.4g %-2s %12lld", r.name.c_str(), r.real, r.unit, r.cpu,
                  r.unit, static_cast<long long>(r.iterations));
      for (const auto& v : r.values) std::printf(" %s=%g", v.first.c_str(), v.second);
      std::printf("\n");
      // Shows each line before the next benchmark starts, even when the output is piped.
      std::fflush(stdout);
      results.push_back(std::move(r));
    }
  }
  if (!o.out.empty()) {
    if (FILE* f = std::fopen(o.out.c_str(), "w")) {
      std::fprintf(f, "{\n  \"context\": {\"library\": \"minibench\"},\n  \"benchmarks\": [\n");
      for (std::size_t i = 0; i < results.size(); ++i) {
        const internal::Result& r = results[i];
        std::fprintf(f,
                     "    {\"name\": \"%s\", \"run_name\": \"%s\", \"run_type\": \"iteration\", "
                     "\"iterations\": %lld, \"real_time\": %.17g, \"cpu_time\": %.17g, "
                     "\"time_unit\": \"%s\"",
                     internal::JsonEscape(r.name).c_str(), internal::JsonEscape(r.name).c_str(),
                     static_cast<long long>(r.iterations), r.real, r.cpu, r.unit);
        for (const auto& v : r.values) {
          std::fprintf(f, ", \"%s\": %.17g", internal::JsonEscape(v.first).c_str(), v.second);
        }
        // JSON allows no comma after the last element.
        std::fprintf(f, "}%s\n", i + 1 < results.size() ? "," : "");
      }
      std::fprintf(f, "  ]\n}\n");
      std::fclose(f);
    }
  }
  return results.size();
}

inline void Shutdown() {}

}  // namespace benchmark

#define ZELVO_MINIBENCH_CONCAT2(a, b) a##b
// The extra level lets __COUNTER__ expand to its number before ## pastes it; pasted directly, each
// variable would get the same name.
#define ZELVO_MINIBENCH_CONCAT(a, b) ZELVO_MINIBENCH_CONCAT2(a, b)
// The static's initializer registers fn before main runs. The expansion ends in the call, so
// settings can be chained: BENCHMARK(f)->Arg(8).
#define BENCHMARK(fn)                                                                            \
  static ::benchmark::internal::Benchmark* ZELVO_MINIBENCH_CONCAT(zelvo_minibench_, __COUNTER__) \
      [[maybe_unused]] = ::benchmark::RegisterBenchmark(#fn, fn)
#define BENCHMARK_MAIN()                                                \
  int main(int argc, char** argv) {                                     \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    return 0;                                                           \
  }

#endif  // ZELVO_BENCH_MINIBENCH_BENCHMARK_H_
