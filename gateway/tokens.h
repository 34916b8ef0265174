// The gateway's device tokens: a file that maps each bearer token to the machine name the
// records of its holder are filed under (docs/fleet.md). The machine of a request is the
// token's, never one the request names.
#ifndef ZELVO_GATEWAY_TOKENS_H_
#define ZELVO_GATEWAY_TOKENS_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Zelvo::Analytics::Gateway {

// The shortest token the file may hold: a guessable token would be no credential.
constexpr std::size_t kMinTokenLength = 16;

class TokenBook {
 public:
  // Reads the file: one "TOKEN MACHINE" a line (the machine is the rest of the line, spaces
  // kept, trimmed), blank lines and lines starting with '#' ignored. The file must be a
  // regular file that others cannot read; a token must be at least kMinTokenLength printable
  // characters without spaces; a token may appear once. False and *why (naming the line, never
  // the token) otherwise.
  static bool Load(const std::string& path, TokenBook* out, std::string* why);
  // Reads the file's text (the rules of Load but the file's).
  static bool Parse(std::string_view text, TokenBook* out, std::string* why);

  // The machine of an "Authorization" header's value ("Bearer TOKEN"), or nullptr when it
  // names no token of the file. Tokens are kept and looked up by their SHA-256, so the time a
  // lookup takes says nothing about a token.
  const std::string* MachineOf(std::string_view authorization) const;
  std::size_t Size() const noexcept { return machines_.size(); }

 private:
  std::unordered_map<std::string, std::string> machines_;  // SHA-256 of the token: machine
};

// The tokens a running gateway checks requests against: a TokenBook that Reload replaces (on
// SIGHUP) while other threads serve requests. A request is checked against the book in force
// when it starts; a file that does not load leaves the book as it was.
class LiveTokens {
 public:
  explicit LiveTokens(TokenBook book = TokenBook());

  // Reads path as TokenBook::Load does. True when its tokens are now the ones in force; false
  // and *why (never a token) when it did not load, the tokens before kept.
  bool Reload(const std::string& path, std::string* why);

  // As TokenBook::MachineOf, a copy of the machine's name (a reload may replace the book
  // meanwhile); nullopt for no token of the book in force.
  std::optional<std::string> MachineOf(std::string_view authorization) const;
  std::size_t Size() const;

 private:
  std::shared_ptr<const TokenBook> book() const;

  mutable std::mutex mu_;
  std::shared_ptr<const TokenBook> book_;
};

}  // namespace Zelvo::Analytics::Gateway

#endif  // ZELVO_GATEWAY_TOKENS_H_
