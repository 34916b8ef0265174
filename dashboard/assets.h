// The files of the views' pages, built into the programs (dashboard/embed.cmake writes their
// bytes into a source file at build time): the pages' own HTML, CSS and script, and uPlot as
// scripts/deps fetched it. Nothing is read from disk while serving.
#ifndef ZELVO_DASHBOARD_ASSETS_H_
#define ZELVO_DASHBOARD_ASSETS_H_

#include <httplib.h>

#include <string>
#include <string_view>

namespace Zelvo {
namespace Dashboard {

struct Asset {
  std::string_view name;  // "device.js": served at "/device.js"
  std::string_view body;
};

// The asset of that name; nullptr when there is none.
const Asset* FindAsset(std::string_view name);
// The content type of an asset, by the ending of its name.
std::string_view ContentType(std::string_view name);

// Serves a view: "/" answers the page PAGE.html, its "@HEAD@" replaced by head.html (what
// every page loads) and each "@TOKEN@" by token (the token is hexadecimal, so it needs no
// escaping); "/NAME" answers every other asset but the pages. The token itself is checked before
// (http/view_access.h).
void ServePage(httplib::Server& server, std::string_view page, const std::string& token);

// A JSON body, or {"error": why} with status when a handler failed.
void AnswerJson(httplib::Response& res, const std::string& json);
void AnswerError(httplib::Response& res, int status, std::string_view why);

}  // namespace Dashboard
}  // namespace Zelvo

#endif  // ZELVO_DASHBOARD_ASSETS_H_
