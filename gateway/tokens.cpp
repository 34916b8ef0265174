/*
 * Loads the token file into a map from token hash to machine name and answers which machine an
 * Authorization header belongs to. Load checks the file itself and Parse its lines; MachineOf
 * hashes the presented token in the same way to find its entry. LiveTokens holds the current book
 * behind a shared pointer, which Reload swaps under a mutex while requests go on using the one
 * they fetched.
 */
#include "gateway/tokens.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/system_error.h"

namespace Zelvo::Analytics::Gateway {
namespace {

// Returns the raw 32 bytes of the digest, not hexadecimal; they serve only as a map key.
std::string Sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Counting '\r' as space lets files with CRLF line ends load.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool TokenBook::Parse(std::string_view text, TokenBook* out, std::string* why) {
  // Filled apart from *out, which changes only once every line has passed. A text without entries
  // is accepted and gives an empty book.
  TokenBook book;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // The last line may lack its newline; the remaining text then becomes empty and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const std::string at = "line " + std::to_string(lineNumber) + ": ";
    std::size_t split = 0;
    while (split < line.size() && !IsSpace(line[split])) ++split;
    const std::string_view token = line.substr(0, split);
    const std::string_view machine = Trim(line.substr(split));
    if (machine.empty()) {
      *why = at + "expected a token and a machine name";
      return false;
    }
    for (const char c : token) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        *why = at + "the token holds a character that is not printable ASCII";
        return false;
      }
    }
    if (token.size() < kMinTokenLength) {
      *why = at + "the token is shorter than " + std::to_string(kMinTokenLength) + " characters";
      return false;
    }
    // emplace does not overwrite, so a repeated token is reported even when both lines name the
    // same machine.
    if (!book.machines_.emplace(Sha256(token), std::string(machine)).second) {
      *why = at + "the token appears on an earlier line too";
      return false;
    }
  }
  *out = std::move(book);
  return true;
}

bool TokenBook::Load(const std::string& path, TokenBook* out, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why = Platform::SystemErrorText(path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    return false;
  }
  // Looks only at the permission bits for others: mode 0640 passes, 0644 is refused.
  if ((st.st_mode & 0007) != 0) {
    *why = path + ": others may read or write it (chmod o= it)";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    *why = path + ": cannot be read";
    return false;
  }
  if (!Parse(text.str(), out, why)) {
    *why = path + ": " + *why;
    return false;
  }
  return true;
}

const std::string* TokenBook::MachineOf(std::string_view authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() <= kBearer.size() ||
      authorization.substr(0, kBearer.size()) != kBearer) {
    return nullptr;
  }
  // Trimmed as in the file. If only spaces follow the scheme, the empty token matches nothing, as
  // Parse refuses short ones. The pointer returned points into this book and lives no longer than
  // it.
  const auto it = machines_.find(Sha256(Trim(authorization.substr(kBearer.size()))));
  return it == machines_.end() ? nullptr : &it->second;
}

LiveTokens::LiveTokens(TokenBook book)
    : book_(std::make_shared<const TokenBook>(std::move(book))) {}

bool LiveTokens::Reload(const std::string& path, std::string* why) {
  TokenBook fresh;
  if (!TokenBook::Load(path, &fresh, why)) return false;
  // The file is read and the book built before the lock is taken, so requests are held up only for
  // the swap.
  auto next = std::make_shared<const TokenBook>(std::move(fresh));
  std::lock_guard<std::mutex> lock(mu_);
  book_ = std::move(next);
  return true;
}

std::shared_ptr<const TokenBook> LiveTokens::book() const {
  std::lock_guard<std::mutex> lock(mu_);
  return book_;
}

std::optional<std::string> LiveTokens::MachineOf(std::string_view authorization) const {
  // This reference keeps the book, and so the machine pointer, alive until the name is copied,
  // even if Reload swaps books meanwhile.
  const std::shared_ptr<const TokenBook> book = this->book();
  const std::string* machine = book->MachineOf(authorization);
  if (machine == nullptr) return std::nullopt;
  return *machine;
}

std::size_t LiveTokens::Size() const { return book()->Size(); }

}  // namespace Zelvo::Analytics::Gateway
