/*
 * Builds a metrics page by appending to one string: Family writes a metric's header lines, Sample
 * one line for a series, and Counter and Gauge do both for a metric without labels. Output keeps
 * the order of the calls, so a metric's samples must directly follow its Family.
 */
#include "http/metrics_text.h"

#include <cmath>
#include <cstdio>

namespace Zelvo {
namespace Http {

namespace {

// Help text escapes backslash and newline; a label value also the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
    out += std::to_string(static_cast<long long>(value));
  } else {
    char buffer[32];
    // 17 significant digits let a reader recover the same double, at the price of 0.1 printing as
    // 0.10000000000000001. The longest result, 24 characters, fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    out += buffer;
  }
}

}  // namespace

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  AppendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::Sample(std::string_view name, double value, const Labels& labels) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      AppendEscaped(text_, labels[i].second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  AppendValue(text_, value);
  text_ += '\n';
}

void MetricsText::Counter(std::string_view name, std::string_view help, double value) {
  Family(name, "counter", help);
  Sample(name, value);
}

void MetricsText::Gauge(std::string_view name, std::string_view help, double value) {
  Family(name, "gauge", help);
  Sample(name, value);
}

}  // namespace Http
}  // namespace Zelvo
