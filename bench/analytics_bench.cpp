// The analytics library's own costs, each beside a baseline measured in the same run on the
// same inputs:
//
//   Event/*     CollectEvent of a 300-character event with 8 fields of mixed kinds, against
//               the data class's GetFields() copy plus RapidJSON's wide-character DOM (one
//               pool and one output buffer reused for every event) parsing the same text,
//               adding two string members and writing it back; GetFields() and RapidJSON
//               are also timed alone, so that the library's own share shows.
//   Batch/*     the batch document of N queued records (SendEvents' building step), against
//               joining the same record texts into one string; N = 10, 1,000, 100,000 (and
//               1,000,000 with ZELVO_BENCH_FULL=1).
//   Queue/*     bytes held per queued event beyond its record text, and the peak memory of
//               building (and of sending) a 100,000-record batch, from the counting operator
//               new of this binary.
//   CApi/*      zelvo_session_collect_event of the same event and data class through the C
//               interface, against the same call past its handle check (CollectEventOn,
//               the interface's path as it was before handles were checked).
//   Exchange/*  one full exchange of the library (client, open, handshake, batch command,
//               close) against a bare connect with the same two writes and reads, both served
//               by the same minimal server.
//
// The library's parts are linked into this binary (not through the DLL), so every
// allocation the library makes goes through the operator new below.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "bench/bare_io.h"
#include "bench/usage_class.h"
#include "capi/c_api_internal.h"
#include "connection/service_connection.h"
#include "dataclass/test_data_class.h"
#include "json/document.h"
#include "json/json.h"
#include "protocol/batch.h"
#include "rpc/endpoint.h"
#include "rpc/testing/temp_endpoint.h"
#include "rpc/transport.h"
#include "rpc/wire.h"
#include "session/session_test_peer.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"
#include "zelvo/analytics/zelvo_analytics.h"

#ifndef _WIN32
#include <malloc.h>  // malloc_usable_size
#endif

// --- Counting allocator -----------------------------------------------------------------
// Counts what the benchmark's own thread allocates while counting is on: calls, requested
// bytes, and the bytes the allocator actually holds (its usable size; on Windows the bytes
// requested), live and at their peak. Other threads (the in-process server) are not counted.
namespace {

struct AllocCounters {
  std::size_t calls = 0;
  std::size_t requested = 0;
  long long live = 0;  // usable bytes, may go below zero when memory from before is freed
  long long peak = 0;
};

AllocCounters g_counters;
thread_local bool t_counting = false;

#ifdef _WIN32
// The Windows heap's own size query is slow (under Wine very slow on a heap of many blocks),
// so every block carries its requested size in front of it; the bytes held are the bytes
// asked for there.
constexpr std::size_t kHeader = 16;

std::size_t UsableSize(void* p) { return *static_cast<std::size_t*>(p); }

void* CountedAlloc(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = n;
  if (t_counting) {
    ++g_counters.calls;
    g_counters.requested += n;
    g_counters.live += static_cast<long long>(n);
    if (g_counters.live > g_counters.peak) g_counters.peak = g_counters.live;
  }
  return static_cast<char*>(block) + kHeader;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  if (t_counting) g_counters.live -= static_cast<long long>(UsableSize(block));
  std::free(block);
}
#else
std::size_t UsableSize(void* p) { return malloc_usable_size(p); }

void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr && t_counting) {
    ++g_counters.calls;
    g_counters.requested += n;
    g_counters.live += static_cast<long long>(UsableSize(p));
    if (g_counters.live > g_counters.peak) g_counters.peak = g_counters.live;
  }
  return p;
}

// The replaceable operator new below allocates with malloc, so free is its match (GCC cannot
// see that once both are inlined).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void CountedFree(void* p) {
  if (p == nullptr) return;
  if (t_counting) g_counters.live -= static_cast<long long>(UsableSize(p));
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Counting on for the lifetime of the object, from zero.
class Counting {
 public:
  Counting() {
    g_counters = AllocCounters{};
    t_counting = true;
  }
  ~Counting() { t_counting = false; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
  const AllocCounters& Now() const { return g_counters; }
};

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace {

namespace Json = Zelvo::Analytics::Json;
namespace DataClass = Zelvo::Analytics::DataClass;
namespace Service = Zelvo::Analytics::Service;
namespace Wire = Zelvo::Parlen::Wire;
using Bench::UsageClass;
using DataClass::TestDataClass;
using Peer = AnalyticsSessionTestPeer;

void Fail(const char* what) {
  std::fprintf(stderr, "analytics_bench: %s\n", what);
  std::exit(1);
}

// --- Inputs -------------------------------------------------------------------------------

// A usage event of 300 characters: 8 members, strings, whole numbers, a fraction, a boolean,
// a null and an array, each described by a field of the data class below.
std::wstring MakeEvent() {
  std::wstring text =
      L"{\"feature\":\"search-box\",\"durationMs\":1250,\"screen\":\"main/window/left-pane\","
      L"\"count\":17,\"ok\":true,\"ratio\":0.75,\"tags\":[\"alpha\",\"beta\",null],\"note\":\"";
  const std::wstring tail = L"\"}";
  const std::wstring words = L"typed three words and pressed enter twice; ";
  while (text.size() + tail.size() < 300) text.push_back(words[text.size() % words.size()]);
  return text + tail;
}

const std::wstring& Event() {
  static const std::wstring event = MakeEvent();
  return event;
}

AnalyticsSession NewSession() { return AnalyticsSession(L"BenchApp", L"1.0.0", L"", L""); }

// The record CollectEvent queues for Event().
const std::wstring& Record() {
  static const std::wstring record = [] {
    AnalyticsSession session = NewSession();
    if (session.CollectEvent(&UsageClass(), Event()) != 0) Fail("the event does not pass");
    return session.GetQueuedEvents().back();
  }();
  return record;
}

// --- Event hot path -----------------------------------------------------------------------

constexpr std::size_t kQueueCap = 10000;

// Allocations per call of f, counted over a separate untimed run (counting costs time). Not
// counted when ZELVO_BENCH_PROFILE is set, so that a profile shows only the timed calls.
template <typename F>
double AllocationsPerCall(F f) {
  if (std::getenv("ZELVO_BENCH_PROFILE") != nullptr) return 0;
  constexpr int kCalls = 1000;
  Counting counting;
  for (int i = 0; i < kCalls; ++i) f();
  return static_cast<double>(counting.Now().calls) / kCalls;
}

void BM_Event_CollectEvent(benchmark::State& state) {
  AnalyticsSession session = NewSession();
  TestDataClass& dataClass = UsageClass();
  const std::wstring& event = Event();
  for (auto _ : state) {
    benchmark::DoNotOptimize(session.CollectEvent(&dataClass, event));
    if (session.GetQueuedEvents().size() >= kQueueCap) {
      state.PauseTiming();
      Peer::ClearQueue(session);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  Peer::ClearQueue(session);
  // The calls' allocations: the record's string and list node, the caller's copy of the
  // argument, the data class's GetFields() copy, and the rest (the parse).
  state.counters["allocs"] = AllocationsPerCall([&] { session.CollectEvent(&dataClass, event); });
  state.counters["chars"] = static_cast<double>(event.size());
}

// What the data class's GetFields() copy costs by itself: the application's side of the
// interface, made once per event.
void BM_Event_GetFieldsCopy(benchmark::State& state) {
  TestDataClass& dataClass = UsageClass();
  for (auto _ : state) benchmark::DoNotOptimize(dataClass.GetFields());
  state.counters["allocs"] =
      AllocationsPerCall([&] { benchmark::DoNotOptimize(dataClass.GetFields()); });
}

// The parse of the event text by itself into a document kept across events, the JSON
// layer's share of the event path.
void BM_Event_Parse(benchmark::State& state) {
  const std::wstring& event = Event();
  Json::JsonDocument doc;
  for (auto _ : state) benchmark::DoNotOptimize(doc.Parse(event));
  state.counters["allocs"] =
      AllocationsPerCall([&] { benchmark::DoNotOptimize(doc.Parse(event)); });
}

using WideEncoding =
    std::conditional_t<sizeof(wchar_t) == 2, rapidjson::UTF16<wchar_t>, rapidjson::UTF32<wchar_t>>;
using RapidPool = rapidjson::MemoryPoolAllocator<>;
using WideDocument = rapidjson::GenericDocument<WideEncoding, RapidPool, RapidPool>;
using WideValue = rapidjson::GenericValue<WideEncoding, RapidPool>;
using WideBuffer = rapidjson::GenericStringBuffer<WideEncoding>;
using WideWriter = rapidjson::Writer<WideBuffer, WideEncoding, WideEncoding>;

// RapidJSON as a performance-minded program runs it for every event: one memory pool and one
// parse stack, over buffers of their own, cleared for each event (clearing frees nothing),
// and one output buffer kept across events. The written record is copied into a string of
// its own, as the record a queue would hold.
class RapidEventPath {
 public:
  RapidEventPath() : writer_(buffer_) {}

  // The record of event with the time and version every baseline adds.
  std::wstring Record(const std::wstring& event) {
    const std::wstring_view time = L"20240131T174502";
    const std::wstring_view version = L"1";
    values_.Clear();
    stack_.Clear();
    document_.Parse(event.c_str());
    if (document_.HasParseError()) Fail("RapidJSON cannot read the event");
    document_.AddMember(
        WideValue(L"DT", values_),
        WideValue(time.data(), static_cast<rapidjson::SizeType>(time.size()), values_), values_);
    document_.AddMember(
        WideValue(L"V", values_),
        WideValue(version.data(), static_cast<rapidjson::SizeType>(version.size()), values_),
        values_);
    buffer_.Clear();
    writer_.Reset(buffer_);
    document_.Accept(writer_);
    return std::wstring(buffer_.GetString(), buffer_.GetSize() / sizeof(wchar_t));
  }

 private:
  char valueBuffer_[64 * 1024];
  char stackBuffer_[16 * 1024];
  RapidPool values_{valueBuffer_, sizeof valueBuffer_};
  RapidPool stack_{stackBuffer_, sizeof stackBuffer_};
  WideDocument document_{&values_, sizeof stackBuffer_ / 2, &stack_};
  WideBuffer buffer_;
  WideWriter writer_;
};

// RapidJSON parsing the event, adding "DT" and "V" and writing it: the baseline of the
// library's own share of CollectEvent.
void BM_Event_RapidJsonBaseline(benchmark::State& state) {
  const std::wstring& event = Event();
  auto path = std::make_unique<RapidEventPath>();
  for (auto _ : state) benchmark::DoNotOptimize(path->Record(event));
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] =
      AllocationsPerCall([&] { benchmark::DoNotOptimize(path->Record(event)); });
}

// The same with the data class's GetFields() copy, which any check of an event against its
// data class makes once: the baseline of the whole of CollectEvent.
void BM_Event_FieldsAndRapidJson(benchmark::State& state) {
  TestDataClass& dataClass = UsageClass();
  const std::wstring& event = Event();
  auto path = std::make_unique<RapidEventPath>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dataClass.GetFields());
    benchmark::DoNotOptimize(path->Record(event));
  }
  state.SetItemsProcessed(state.iterations());
}

// The same path with what the interface makes any implementation pay besides: the copy of
// the event the caller hands over by value, and the record kept in a queue of std::wstring
// (cleared untimed at the same size as CollectEvent's queue). Reported beside CollectEvent as
// the floor the interface sets, not as a goal.
void BM_Event_InterfaceFloor(benchmark::State& state) {
  TestDataClass& dataClass = UsageClass();
  const std::wstring& event = Event();
  auto path = std::make_unique<RapidEventPath>();
  std::list<std::wstring> queue;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dataClass.GetFields());
    std::wstring argument = event;
    benchmark::DoNotOptimize(argument.data());
    queue.push_back(path->Record(argument));
    if (queue.size() >= kQueueCap) {
      state.PauseTiming();
      queue.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- The C interface's event path ----------------------------------------------------------

// The usage data class and event through the C interface: a session and data class made by
// it, the event as UTF-8.
struct CHandles {
  CHandles() {
    static const char* const kFields[][3] = {
        {"feature", "string(40)", "0"}, {"durationMs", "integer", "0"},
        {"screen", "string(64)", "1"},  {"count", "integer", "1"},
        {"ok", "boolean", "1"},         {"ratio", "double", "1"},
        {"tags", "array(100)", "1"},    {"note", "string(300)", "1"}};
    ZelvoFieldInfo fields[8];
    for (int i = 0; i < 8; ++i) {
      fields[i] = ZelvoFieldInfo{kFields[i][0], ZELVO_NTS, kFields[i][0],           ZELVO_NTS,
                                 kFields[i][1], ZELVO_NTS, kFields[i][2][0] == '1', 0};
    }
    const ZelvoDataClassInfo info = {"Usage", ZELVO_NTS, "app.usage", ZELVO_NTS,
                                     "1",     ZELVO_NTS, fields,      8};
    if (zelvo_dataclass_create(&info, &dataClass) != ZELVO_RESULT_SUCCESS) Fail("C data class");
    NewSession();
    for (wchar_t c : Event()) event.push_back(static_cast<char>(c));  // the event is ASCII
  }
  ~CHandles() {
    zelvo_session_destroy(session);
    zelvo_dataclass_destroy(dataClass);
  }
  void NewSession() {
    zelvo_session_destroy(session);
    if (zelvo_session_create("BenchApp", ZELVO_NTS, "1.0.0", ZELVO_NTS, nullptr, 0, nullptr, 0,
                             &session) != ZELVO_RESULT_SUCCESS) {
      Fail("C session");
    }
    sessionObject = Zelvo::Analytics::CApi::SessionOf(session);
    dataClassObject = Zelvo::Analytics::CApi::DataClassOf(dataClass);
  }
  ZelvoSession* session = nullptr;
  ZelvoDataClass* dataClass = nullptr;
  // The objects behind the handles, found once.
  ZelvoSession* sessionObject = nullptr;
  const ZelvoDataClass* dataClassObject = nullptr;
  std::string event;
};

template <typename Collect>
void CollectThroughC(benchmark::State& state, Collect collect) {
  CHandles c;
  std::size_t queued = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(collect(c));
    if (++queued >= kQueueCap) {
      state.PauseTiming();
      c.NewSession();
      queued = 0;
      state.ResumeTiming();
    }
  }
  if (collect(c) != ZELVO_RESULT_SUCCESS) Fail("the C event does not pass");
  state.SetItemsProcessed(state.iterations());
}

void BM_CApi_CollectEvent(benchmark::State& state) {
  CollectThroughC(state, [](CHandles& c) {
    return zelvo_session_collect_event(c.session, c.dataClass, c.event.data(), c.event.size());
  });
}

void BM_CApi_CollectEventUnchecked(benchmark::State& state) {
  CollectThroughC(state, [](CHandles& c) {
    return Zelvo::Analytics::CApi::CollectEventOn(c.sessionObject, c.dataClassObject,
                                                  c.event.data(), c.event.size());
  });
}

// The handle check alone: finding a session's and a data class's objects, as every call of
// zelvo_session_collect_event does.
void BM_CApi_HandleCheck(benchmark::State& state) {
  CHandles c;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Zelvo::Analytics::CApi::SessionOf(c.session));
    benchmark::DoNotOptimize(Zelvo::Analytics::CApi::DataClassOf(c.dataClass));
  }
}

// --- Batch --------------------------------------------------------------------------------

// A session with n queued records (copies of the same record; their content does not change
// what building costs).
AnalyticsSession SessionWithRecords(std::size_t n) {
  AnalyticsSession session = NewSession();
  std::list<std::wstring>& events = Peer::Events(session);
  for (std::size_t i = 0; i < n; ++i) events.push_back(Record());
  return session;
}

void SetRecordCounters(benchmark::State& state, std::size_t records) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  state.counters["records"] = static_cast<double>(records);
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * records),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// warmUp: build once before timing, so that the allocator's memory has been touched.
void BatchDocument(benchmark::State& state, bool warmUp) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  AnalyticsSession session = SessionWithRecords(n);
  if (warmUp) benchmark::DoNotOptimize(Peer::BatchDocument(session).data());
  for (auto _ : state) {
    std::wstring batch = Peer::BatchDocument(session);
    benchmark::DoNotOptimize(batch.data());
  }
  SetRecordCounters(state, n);
  // The ns_per_record counter is in seconds per record; the script converts.
}

std::wstring Join(const std::list<std::wstring>& records) {
  std::size_t size = 0;
  for (const std::wstring& r : records) size += r.size() + 1;
  std::wstring joined;
  joined.reserve(size);
  for (const std::wstring& r : records) {
    joined.append(r);
    joined.push_back(L',');
  }
  return joined;
}

void JoinBaseline(benchmark::State& state, bool warmUp) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  AnalyticsSession session = SessionWithRecords(n);
  const std::list<std::wstring>& records = session.GetQueuedEvents();
  if (warmUp) benchmark::DoNotOptimize(Join(records).data());
  for (auto _ : state) {
    std::wstring joined = Join(records);
    benchmark::DoNotOptimize(joined.data());
  }
  SetRecordCounters(state, n);
}

void BM_Batch_Document(benchmark::State& state) { BatchDocument(state, false); }
void BM_Batch_JoinBaseline(benchmark::State& state) { JoinBaseline(state, false); }

// --- Queue memory -------------------------------------------------------------------------

constexpr std::size_t kQueueEvents = 100000;

// Bytes the queue holds per event beyond the record's own text (size() code units), measured
// over 100,000 CollectEvent calls: as the allocator holds them (usable sizes, which include
// its rounding), and as the library asked for them (the list node and each string's
// capacity with its terminator).
void BM_Queue_BytesPerEvent(benchmark::State& state) {
  double requestedOverhead = 0, heldOverhead = 0, textBytes = 0;
  for (auto _ : state) {
    AnalyticsSession session = NewSession();
    TestDataClass& dataClass = UsageClass();
    const std::wstring& event = Event();
    long long held = 0;
    {
      Counting counting;
      for (std::size_t i = 0; i < kQueueEvents; ++i) {
        if (session.CollectEvent(&dataClass, event) != 0) Fail("collect");
      }
      held = counting.Now().live;  // everything else of the calls has been freed
    }
    constexpr std::size_t kNode = 2 * sizeof(void*) + sizeof(std::wstring);
    std::size_t text = 0, requested = 0;
    for (const std::wstring& r : session.GetQueuedEvents()) {
      text += r.size() * sizeof(wchar_t);
      requested += kNode + (r.capacity() + 1) * sizeof(wchar_t);
    }
    heldOverhead = (static_cast<double>(held) - static_cast<double>(text)) / kQueueEvents;
    requestedOverhead = (static_cast<double>(requested) - static_cast<double>(text)) / kQueueEvents;
    textBytes = static_cast<double>(text) / kQueueEvents;
  }
  state.counters["record_bytes"] = textBytes;
  state.counters["overhead_requested"] = requestedOverhead;
  state.counters["overhead_held"] = heldOverhead;
}

// The peak of memory allocated while building the batch of 100,000 queued records, beyond
// what was allocated before, over the batch text's size in bytes.
void BM_Queue_BuildPeak(benchmark::State& state) {
  AnalyticsSession session = NewSession();
  for (std::size_t i = 0; i < kQueueEvents; ++i) {
    if (session.CollectEvent(&UsageClass(), Event()) != 0) Fail("collect");
  }
  double ratio = 0, batchBytes = 0;
  for (auto _ : state) {
    Counting counting;
    std::wstring batch = Peer::BatchDocument(session);
    batchBytes = static_cast<double>(batch.size() * sizeof(wchar_t));
    ratio = static_cast<double>(counting.Now().peak) / batchBytes;
  }
  state.counters["batch_bytes"] = batchBytes;
  state.counters["peak_over_batch"] = ratio;
}

// The same over the whole of SendEvents against a service that answers at once: building
// the command, framing it in UTF-8 and writing it. The server runs on another thread and is
// not counted.
void BM_Queue_SendPeak(benchmark::State& state);

// --- Exchange -----------------------------------------------------------------------------

const std::wstring kApp = L"BenchApp";

// The payload of the batch command, of the given size in characters.
std::wstring Payload(std::size_t size) {
  std::wstring payload = L"{\"events\":[{\"appsession\":{},\"data\":[";
  while (payload.size() + Record().size() + 8 < size) payload.append(Record()).push_back(L',');
  payload.resize(size > 6 ? size - 6 : 0, L' ');
  payload.append(L"{}]}]}");
  return payload;
}

// Frames as the library sends them and the server answers them.
struct Frames {
  std::string handshake, ack, command, done;
  explicit Frames(std::size_t payloadSize) {
    Wire::EncodeRequestFrame(L"TA", 0, kApp + L"::CONNECT_APP::", &handshake);
    Wire::EncodeReplyFrame(0, kApp + L"::ACK::", &ack);
    Wire::EncodeRequestFrame(L"TA", 0, kApp + L"::COLLECT_DATACLASS::" + Payload(payloadSize),
                             &command);
    Wire::EncodeReplyFrame(0, kApp + L"::ACK::", &done);
  }
};

// The same minimal server for both sides: reads each request frame, answers the handshake
// and the command with fixed frames, and waits for the client to close.
class BareServer {
 public:
  BareServer() {
    if (!endpoint_.Ok()) Fail(endpoint_.Error().c_str());
    std::string error;
    listener_ = Wire::Listener::Create(Wire::EndpointAddress("ZelvoAnalyticsRpcEndpoint"),
                                       Wire::ListenOptions{}, &error);
    if (!listener_) Fail(error.c_str());
    Wire::EncodeReplyFrame(0, kApp + L"::ACK::", &ack_);
    thread_ = std::thread([this] { Run(); });
  }
  ~BareServer() {
    listener_->Shutdown();
    thread_.join();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  std::string Address() const { return Wire::EndpointAddress("ZelvoAnalyticsRpcEndpoint"); }

 private:
  void Run() {
    std::string body;
    while (std::unique_ptr<Wire::Connection> c = listener_->Accept()) {
      const Wire::Deadline deadline = Wire::Deadline::After(std::chrono::seconds(30));
      if (c->ReadFrame(&body, deadline) != Wire::IoStatus::kOk) continue;
      if (c->WriteAll(ack_, deadline) != Wire::IoStatus::kOk) continue;
      if (c->ReadFrame(&body, deadline) != Wire::IoStatus::kOk) continue;
      if (c->WriteAll(ack_, deadline) != Wire::IoStatus::kOk) continue;
      c->ReadFrame(&body, deadline);  // until the client closes
    }
  }

  Zelvo::Parlen::Testing::internal::TempEndpoint endpoint_;
  std::unique_ptr<Wire::Listener> listener_;
  std::string ack_;
  std::thread thread_;
};

BareServer& Server() {
  static BareServer* server = new BareServer();  // for the whole run
  return *server;
}

void BM_Exchange_Library(benchmark::State& state) {
  Server();
  const std::wstring command =
      kApp + L"::COLLECT_DATACLASS::" + Payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // SendEvents hands over the command it has just built around the batch; the copy stands
    // for that.
    state.PauseTiming();
    std::wstring text = command;
    state.ResumeTiming();
    Service::ServiceConnection connection;
    Service::ExchangeProgress progress;
    if (connection.SendEventCommand(kApp, std::move(text), &progress) != 0 ||
        progress != Service::ExchangeProgress::kCommandAnswered) {
      Fail("library exchange");
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Exchange_BareBaseline(benchmark::State& state) {
  const std::string address = Server().Address();
  const Frames frames(static_cast<std::size_t>(state.range(0)));
  std::string buffer;
  for (auto _ : state) {
    const Bare::Handle h = Bare::Connect(address);
    if (h == Bare::kInvalid) Fail("bare connect");
    if (!Bare::WriteAll(h, frames.handshake) || !Bare::ReadAll(h, &buffer, frames.ack.size()) ||
        !Bare::WriteAll(h, frames.command) || !Bare::ReadAll(h, &buffer, frames.done.size())) {
      Fail("bare exchange");
    }
    Bare::Close(h);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Queue_SendPeak(benchmark::State& state) {
  Server();
  double ratio = 0, batchBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AnalyticsSession session = NewSession();
    for (std::size_t i = 0; i < kQueueEvents; ++i) {
      if (session.CollectEvent(&UsageClass(), Event()) != 0) Fail("collect");
    }
    batchBytes = static_cast<double>(Peer::BatchDocument(session).size() * sizeof(wchar_t));
    state.ResumeTiming();
    Counting counting;
    if (session.SendEvents() != 0) Fail("send");
    ratio = static_cast<double>(counting.Now().peak) / batchBytes;
  }
  state.counters["batch_bytes"] = batchBytes;
  state.counters["peak_over_batch"] = ratio;
}

#if defined(__GLIBC__)
// Large blocks come back from the allocator's own free memory instead of new pages from the
// system, for the batch benchmarks registered last: they show the cost of building without
// the system's first touch of fresh pages (which a 100 MB buffer pays in full on every
// call). glibc only.
void WarmAllocator() {
  static const bool done = [] {
    // No block from mmap (whose pages go back to the system when freed), and no trimming of
    // the heap's top.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 0x7FFFFFFF);
    return true;
  }();
  (void)done;
}

void BM_BatchWarm_Document(benchmark::State& state) {
  WarmAllocator();
  BatchDocument(state, true);
}

void BM_BatchWarm_JoinBaseline(benchmark::State& state) {
  WarmAllocator();
  JoinBaseline(state, true);
}

#endif

bool FullRun() {
  const char* full = std::getenv("ZELVO_BENCH_FULL");
  return full != nullptr && std::strcmp(full, "1") == 0;
}

void Register() {
  benchmark::RegisterBenchmark("Event/CollectEvent", BM_Event_CollectEvent);
  benchmark::RegisterBenchmark("Event/FieldsAndRapidJson", BM_Event_FieldsAndRapidJson);
  benchmark::RegisterBenchmark("Event/InterfaceFloor", BM_Event_InterfaceFloor);
  benchmark::RegisterBenchmark("Event/RapidJsonBaseline", BM_Event_RapidJsonBaseline);
  benchmark::RegisterBenchmark("Event/GetFieldsCopy", BM_Event_GetFieldsCopy);
  benchmark::RegisterBenchmark("Event/Parse", BM_Event_Parse);
  benchmark::RegisterBenchmark("CApi/CollectEvent", BM_CApi_CollectEvent);
  benchmark::RegisterBenchmark("CApi/CollectEventUnchecked", BM_CApi_CollectEventUnchecked);
  benchmark::RegisterBenchmark("CApi/HandleCheck", BM_CApi_HandleCheck);

  std::vector<std::int64_t> sizes = {10, 1000, 100000};
  if (FullRun()) sizes.push_back(1000000);
  for (std::int64_t n : sizes) {
    auto* ours = benchmark::RegisterBenchmark("Batch/Document", BM_Batch_Document)->Arg(n);
    auto* base = benchmark::RegisterBenchmark("Batch/JoinBaseline", BM_Batch_JoinBaseline)->Arg(n);
    for (auto* b : {ours, base}) {
      b->Unit(n >= 100000 ? benchmark::kMillisecond : benchmark::kMicrosecond);
      if (n >= 1000000) b->Iterations(3);
    }
  }

  benchmark::RegisterBenchmark("Queue/BytesPerEvent", BM_Queue_BytesPerEvent)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Queue/BuildPeak", BM_Queue_BuildPeak)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("Queue/SendPeak", BM_Queue_SendPeak)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);

  for (std::int64_t size : {std::int64_t{300}, std::int64_t{1} << 20}) {
    benchmark::RegisterBenchmark("Exchange/Library", BM_Exchange_Library)
        ->Arg(size)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Exchange/BareBaseline", BM_Exchange_BareBaseline)
        ->Arg(size)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }

#if defined(__GLIBC__)
  // Last: the allocator setting stays for the rest of the run.
  for (std::int64_t n : sizes) {
    auto* ours = benchmark::RegisterBenchmark("BatchWarm/Document", BM_BatchWarm_Document)->Arg(n);
    auto* base =
        benchmark::RegisterBenchmark("BatchWarm/JoinBaseline", BM_BatchWarm_JoinBaseline)->Arg(n);
    for (auto* b : {ours, base}) {
      b->Unit(n >= 100000 ? benchmark::kMillisecond : benchmark::kMicrosecond);
      if (n >= 1000000) b->Iterations(3);
    }
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
