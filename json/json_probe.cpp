// json_probe FILE
//   Reads FILE as UTF-8 and parses it as one JSON text. Exit 0: accepted, 1: rejected,
//   2: the file cannot be read.
// json_probe --suite DIR
//   Judges every case file of a conformance folder in one process: y_ cases must be
//   accepted, n_ cases rejected, i_ cases as this parser decided (listed below). Prints each
//   wrong verdict and a total line; exit 0 only when every verdict is right.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;
using Zelvo::Analytics::Json::JsonValue;
using Zelvo::Text::DecodeUtf8;

// The implementation-defined cases this parser accepts; every other i_ case is rejected.
// docs/json.md gives the reason for each.
constexpr std::string_view kAcceptedImplementationCases[] = {
    "i_number_double_huge_neg_exp.json",     // underflows to 0
    "i_number_real_underflow.json",          // underflows to 0
    "i_number_too_big_neg_int.json",         // nearest double
    "i_number_too_big_pos_int.json",         // nearest double
    "i_number_very_big_negative_int.json",   // nearest double
    "i_object_key_lone_2nd_surrogate.json",  // lone surrogate escapes are kept
    "i_string_1st_surrogate_but_2nd_missing.json",
    "i_string_1st_valid_surrogate_2nd_invalid.json",
    "i_string_incomplete_surrogate_and_escape_valid.json",
    "i_string_incomplete_surrogate_pair.json",
    "i_string_incomplete_surrogates_escape_valid.json",
    "i_string_invalid_lonely_surrogate.json",
    "i_string_invalid_surrogate.json",
    "i_string_inverted_surrogates_U+1D11E.json",
    "i_string_lone_second_surrogate.json",
    "i_structure_500_nested_arrays.json",  // within the nesting limit
};

bool ReadFile(const fs::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The verdict on one document's bytes: true when accepted.
bool Accepts(const std::string& bytes) {
  std::wstring text;
  if (!DecodeUtf8(bytes, &text)) return false;
  JsonValue value;
  return JsonValue::TryParse(text, &value);
}

int RunSuite(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  if (ec) {
    std::fprintf(stderr, "json_probe: cannot list %s: %s\n", dir.string().c_str(),
                 ec.message().c_str());
    return 2;
  }
  std::sort(files.begin(), files.end());
  int right = 0;
  int judged = 0;
  for (const fs::path& path : files) {
    std::string name = path.filename().string();
    bool expected;
    if (name.rfind("y_", 0) == 0) {
      expected = true;
    } else if (name.rfind("n_", 0) == 0) {
      expected = false;
    } else if (name.rfind("i_", 0) == 0) {
      expected = std::find(std::begin(kAcceptedImplementationCases),
                           std::end(kAcceptedImplementationCases),
                           name) != std::end(kAcceptedImplementationCases);
    } else {
      continue;
    }
    ++judged;
    std::string bytes;
    if (!ReadFile(path, &bytes)) {
      std::printf("UNREADABLE %s\n", name.c_str());
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    bool accepted = Accepts(bytes);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (accepted != expected) {
      std::printf("WRONG %s: %s, expected %s\n", name.c_str(), accepted ? "accepted" : "rejected",
                  expected ? "accepted" : "rejected");
    } else if (seconds > 5.0) {
      std::printf("SLOW %s: %.1f s\n", name.c_str(), seconds);
    } else {
      ++right;
    }
  }
  std::printf("json conformance: %d of %d verdicts right\n", right, judged);
  return right == judged && judged > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--suite") return RunSuite(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: json_probe FILE | json_probe --suite DIR\n");
    return 2;
  }
  std::string bytes;
  if (!ReadFile(argv[1], &bytes)) {
    std::fprintf(stderr, "json_probe: cannot read %s\n", argv[1]);
    return 2;
  }
  return Accepts(bytes) ? 0 : 1;
}
