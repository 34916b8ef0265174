// The JSON layer beside two reference libraries, on the two documents the library handles
// most: one event object (about 300 bytes, 8 members of mixed kinds) as CollectEvent parses
// and rewrites it, and a batch document of about 1 MB (an object holding an array of a few
// thousand such events).
//
// Every library gets the same text: RapidJSON's DOM with its wide-character encoding (UTF-16
// on Windows, UTF-32 on Linux) from the same std::wstring, nlohmann::json from the UTF-8 form.
// Ours and RapidJSON each run at their best, as a program that handles many documents runs
// them: ours parses into one JsonDocument kept across documents (its pool reused), RapidJSON
// into one memory pool and parse stack cleared for each document, and both write into one
// output buffer kept across documents. "tree" is our JsonValue, which builds a tree of owned
// strings from the same parse.
// After the runs, a summary gives the ratio RapidJSON time / our time (above 1: we are faster).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/json.h"
#include "text/utf8.h"

namespace {

namespace Json = Zelvo::Analytics::Json;

#ifdef _WIN32
using WideEncoding = rapidjson::UTF16<wchar_t>;
#else
using WideEncoding = rapidjson::UTF32<wchar_t>;
#endif
using RapidPool = rapidjson::MemoryPoolAllocator<>;
using RapidDocument = rapidjson::GenericDocument<WideEncoding, RapidPool, RapidPool>;
using RapidBuffer = rapidjson::GenericStringBuffer<WideEncoding>;
using RapidWriter = rapidjson::Writer<RapidBuffer, WideEncoding, WideEncoding>;

std::wstring EventText(int i) {
  std::wstring n = std::to_wstring(i);
  return L"{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC9" + std::to_wstring(1000 + i % 9000) +
         L"\",\"name\":\"DocumentSaved\",\"time\":\"2024-03-18 14:22:07\",\"durationMs\":" +
         std::to_wstring(1532 + i) + L",\"success\":" + (i % 3 ? L"true" : L"false") +
         L",\"ratio\":0.8" + n +
         L",\"path\":\"C:\\\\Users\\\\demo\\\\Documents\\\\Quarterly report " + n +
         L" (final).docx\",\"detail\":{\"size\":" + std::to_wstring(48211 * (i + 1)) +
         L",\"tags\":[\"ui\",\"autosave\",\"r\\u00e9sum\\u00e9\"],\"note\":null,"
         L"\"label\":\"Caf\u00e9 \u20ac\"}}";
}

std::wstring BatchText() {
  std::wstring text =
      L"{\"appName\":\"BenchApp\",\"appVersion\":\"1.2.3\","
      L"\"sessionId\":\"8C2B7A41-0D3E-4F5A-9B6C-7D8E9F0A1B2C\","
      L"\"userId\":\"{1E2D3C4B-5A69-7887-96A5-B4C3D2E1F001}\",\"environment\":\"Production\","
      L"\"events\":[";
  for (int i = 0; text.size() < 1024 * 1024; ++i) {
    if (i > 0) text += L',';
    text += EventText(i);
  }
  text += L"]}";
  return text;
}

const std::wstring& Event() {
  static const std::wstring text = EventText(7);
  return text;
}

const std::wstring& Batch() {
  static const std::wstring text = BatchText();
  return text;
}

std::string Utf8(const std::wstring& text) {
  std::string out;
  Zelvo::Text::EncodeUtf8(text, &out);
  return out;
}

void SetBytes(benchmark::State& state, const std::wstring& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Zelvo::Text::Utf16Length(text)));
}

// --- ours ----------------------------------------------------------------------------------

void OursParse(benchmark::State& state, const std::wstring& text) {
  Json::JsonDocument doc;
  for (auto _ : state) {
    if (!doc.Parse(text)) state.SkipWithError("the text was refused");
    benchmark::DoNotOptimize(doc.Root());
  }
  SetBytes(state, text);
}

void OursStringify(benchmark::State& state, const std::wstring& text) {
  Json::JsonDocument doc;
  doc.ParseOrThrow(text);
  std::wstring out;
  for (auto _ : state) {
    out.clear();
    doc.Root().StringifyTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, text);
}

// CollectEvent's pattern: parse the event, add two members, write it out (the two members
// written after the others, before the closing brace: the text setting them gives).
void OursCollect(benchmark::State& state, const std::wstring& text) {
  Json::JsonDocument doc;
  std::wstring out;
  for (auto _ : state) {
    out.clear();
    if (!doc.Parse(text)) state.SkipWithError("the text was refused");
    doc.Root().StringifyTo(out);
    out.pop_back();
    out.append(L",\"DT\":");
    Json::AppendQuoted(out, L"2024-03-18 14:22:07");
    out.append(L",\"V\":3}");
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, text);
}

void TreeParse(benchmark::State& state, const std::wstring& text) {
  for (auto _ : state) {
    Json::JsonValue value = Json::JsonValue::Parse(text);
    benchmark::DoNotOptimize(value);
  }
  SetBytes(state, text);
}

void TreeStringify(benchmark::State& state, const std::wstring& text) {
  Json::JsonValue value = Json::JsonValue::Parse(text);
  std::wstring out;
  for (auto _ : state) {
    out.clear();
    value.StringifyTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, text);
}

void TreeCollect(benchmark::State& state, const std::wstring& text) {
  std::wstring out;
  for (auto _ : state) {
    Json::JsonObject object = Json::JsonObject::Parse(text);
    object.SetNamedValue(L"DT", Json::JsonValue::CreateStringValue(L"2024-03-18 14:22:07"));
    object.SetNamedValue(L"V", Json::JsonValue::CreateNumberValue(3));
    out.clear();
    object.StringifyTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, text);
}

// --- RapidJSON (DOM, wide encoding, pooled) ---------------------------------------------------

// RapidJSON's allocators over buffers large enough for the batch, kept across documents:
// clearing them for the next document frees nothing, so no run allocates.
struct RapidPools {
  std::vector<char> valueBuffer = std::vector<char>(64 << 20);
  std::vector<char> stackBuffer = std::vector<char>(1 << 20);
  RapidPool values{valueBuffer.data(), valueBuffer.size()};
  RapidPool stack{stackBuffer.data(), stackBuffer.size()};
  RapidDocument doc{&values, stackBuffer.size() / 2, &stack};

  // Parses text into doc over the cleared pools.
  bool Parse(const std::wstring& text) {
    values.Clear();
    stack.Clear();
    doc.Parse(text.c_str());
    return !doc.HasParseError();
  }
};

void RapidParse(benchmark::State& state, const std::wstring& text) {
  auto pools = std::make_unique<RapidPools>();
  for (auto _ : state) {
    if (!pools->Parse(text)) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(pools->doc);
  }
  SetBytes(state, text);
}

void RapidStringify(benchmark::State& state, const std::wstring& text) {
  auto pools = std::make_unique<RapidPools>();
  pools->Parse(text);
  RapidBuffer buffer;
  RapidWriter writer(buffer);
  for (auto _ : state) {
    buffer.Clear();
    writer.Reset(buffer);
    pools->doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetBytes(state, text);
}

void RapidCollect(benchmark::State& state, const std::wstring& text) {
  auto pools = std::make_unique<RapidPools>();
  RapidBuffer buffer;
  RapidWriter writer(buffer);
  for (auto _ : state) {
    if (!pools->Parse(text)) state.SkipWithError("RapidJSON refused the text");
    RapidDocument& doc = pools->doc;
    doc.AddMember(L"DT", rapidjson::GenericValue<WideEncoding, RapidPool>(L"2024-03-18 14:22:07"),
                  doc.GetAllocator());
    doc.AddMember(L"V", 3, doc.GetAllocator());
    buffer.Clear();
    writer.Reset(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetBytes(state, text);
}

// --- nlohmann::json (UTF-8) ------------------------------------------------------------------

void NlohmannParse(benchmark::State& state, const std::wstring& text) {
  std::string utf8 = Utf8(text);
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(utf8);
    benchmark::DoNotOptimize(value);
  }
  SetBytes(state, text);
}

void NlohmannStringify(benchmark::State& state, const std::wstring& text) {
  nlohmann::json value = nlohmann::json::parse(Utf8(text));
  for (auto _ : state) {
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, text);
}

void NlohmannCollect(benchmark::State& state, const std::wstring& text) {
  std::string utf8 = Utf8(text);
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(utf8);
    value["DT"] = "2024-03-18 14:22:07";
    value["V"] = 3;
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, text);
}

void RegisterAll() {
  using Fn = void (*)(benchmark::State&, const std::wstring&);
  struct Doc {
    const char* name;
    const std::wstring& (*text)();
  };
  struct Op {
    const char* name;
    Fn ours;
    Fn tree;
    Fn rapid;
    Fn nlohmann;
  };
  const Doc docs[] = {{"event", &Event}, {"batch", &Batch}};
  const Op ops[] = {
      {"parse", &OursParse, &TreeParse, &RapidParse, &NlohmannParse},
      {"stringify", &OursStringify, &TreeStringify, &RapidStringify, &NlohmannStringify},
      {"collect", &OursCollect, &TreeCollect, &RapidCollect, &NlohmannCollect}};
  for (const Doc& doc : docs) {
    for (const Op& op : ops) {
      // The batch is not what CollectEvent sees; its collect pattern is left out.
      if (std::string(doc.name) == "batch" && std::string(op.name) == "collect") continue;
      const std::wstring& text = doc.text();
      std::string base = std::string(doc.name) + "/" + op.name + "/";
      benchmark::RegisterBenchmark((base + "ours").c_str(), op.ours, text);
      benchmark::RegisterBenchmark((base + "tree").c_str(), op.tree, text);
      benchmark::RegisterBenchmark((base + "rapidjson").c_str(), op.rapid, text);
      benchmark::RegisterBenchmark((base + "nlohmann").c_str(), op.nlohmann, text);
    }
  }
}

// Keeps each run's time per iteration for the summary, while the console shows the runs.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the benchmark, else its one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf(
        "\nRapidJSON time / our time (above 1: ours is faster); our tree and nlohmann likewise\n");
    for (const char* doc : {"event", "batch"}) {
      for (const char* op : {"parse", "stringify", "collect"}) {
        std::string base = std::string(doc) + "/" + op + "/";
        auto ours = times_.find(base + "ours");
        auto rapid = times_.find(base + "rapidjson");
        auto nlohmann = times_.find(base + "nlohmann");
        auto tree = times_.find(base + "tree");
        if (ours == times_.end() || rapid == times_.end() || ours->second <= 0) continue;
        std::printf("%-16s ours %10.0f ns  rapidjson %10.0f ns  ratio %.2f", base.c_str(),
                    ours->second, rapid->second, rapid->second / ours->second);
        if (tree != times_.end()) {
          std::printf("  tree %10.0f ns  ratio %.2f", tree->second, rapid->second / tree->second);
        }
        if (nlohmann != times_.end()) {
          std::printf("  nlohmann %10.0f ns  ratio %.2f", nlohmann->second,
                      nlohmann->second / ours->second);
        }
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::printf("event document: %zu UTF-16 units; batch document: %zu UTF-16 units\n",
              Zelvo::Text::Utf16Length(Event()), Zelvo::Text::Utf16Length(Batch()));
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
