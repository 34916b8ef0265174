// The Prometheus text exposition format (version 0.0.4), written by every program that serves
// metrics, so that their names, help lines and escaping follow one rule.
#ifndef ZELVO_HTTP_METRICS_TEXT_H_
#define ZELVO_HTTP_METRICS_TEXT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zelvo {
namespace Http {

// The content type a metrics endpoint answers with.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsText {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // A metric's "# HELP" and "# TYPE" lines; type is "counter" or "gauge". Call once per name,
  // then Sample() for each of its series.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, double value, const Labels& labels = {});
  // Family() and one Sample() without labels.
  void Counter(std::string_view name, std::string_view help, double value);
  void Gauge(std::string_view name, std::string_view help, double value);

  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace Http
}  // namespace Zelvo

#endif  // ZELVO_HTTP_METRICS_TEXT_H_
