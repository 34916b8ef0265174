/*
 * Registers the embedded page files as routes of an HTTP server and writes the JSON answers of its
 * handlers. ServePage fills the placeholders of the page once, at registration, and the handler
 * for "/" then answers that finished text; the other files are answered straight from the embedded
 * bytes.
 */
#include "dashboard/assets.h"

#include "dashboard/json_writer.h"

namespace Zelvo {
namespace Dashboard {

// Written by dashboard/embed.cmake.
extern const Asset kAssets[];
extern const std::size_t kAssetCount;

namespace {

bool EndsWith(std::string_view name, std::string_view ending) {
  // The comparison is strict, so a name that is nothing but the ending, such as ".css", does not
  // match.
  return name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending;
}

}  // namespace

const Asset* FindAsset(std::string_view name) {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    if (kAssets[i].name == name) return &kAssets[i];
  }
  return nullptr;
}

std::string_view ContentType(std::string_view name) {
  if (EndsWith(name, ".html")) return "text/html; charset=utf-8";
  if (EndsWith(name, ".css")) return "text/css; charset=utf-8";
  if (EndsWith(name, ".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

void ServePage(httplib::Server& server, std::string_view page, const std::string& token) {
  const Asset* html = FindAsset(std::string(page) + ".html");
  const Asset* head = FindAsset("head.html");
  std::string body(html ? html->body : std::string_view("no page\n"));
  // The head goes in before the tokens are filled, so that a "@TOKEN@" inside head.html is
  // replaced too.
  if (const std::size_t at = body.find("@HEAD@"); head && at != std::string::npos) {
    body.replace(at, 6, head->body);
  }
  // The search goes on behind the inserted token, so inserted text is not scanned again.
  for (std::size_t at = body.find("@TOKEN@"); at != std::string::npos;
       at = body.find("@TOKEN@", at + token.size())) {
    body.replace(at, 7, token);
  }
  // The handler runs after this function has returned and therefore keeps its own copy of the
  // body.
  server.Get("/", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/html; charset=utf-8");
  });
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    const Asset& asset = kAssets[i];
    if (EndsWith(asset.name, ".html")) continue;
    // Capturing by reference works here because kAssets lives as long as the program.
    server.Get("/" + std::string(asset.name),
               [&asset](const httplib::Request&, httplib::Response& res) {
                 res.set_content(asset.body.data(), asset.body.size(),
                                 std::string(ContentType(asset.name)).c_str());
               });
  }
}

void AnswerJson(httplib::Response& res, const std::string& json) {
  res.set_content(json, "application/json; charset=utf-8");
}

void AnswerError(httplib::Response& res, int status, std::string_view why) {
  JsonWriter json;
  json.BeginObject().Key("error").Text(why, 1024).EndObject();
  res.status = status;
  AnswerJson(res, json.Document());
}

}  // namespace Dashboard
}  // namespace Zelvo
