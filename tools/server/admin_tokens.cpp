/*
 * Turns the operator's token file into a list of names with SHA-256 digests, and later maps an
 * Authorization header back to one of those names. Loading is all or nothing: the first bad line
 * throws, so a caller gets either a complete list or none. Lookup hashes the presented token the
 * same way, so the two sides compare digests and the plain tokens need not be kept.
 */
#include "admin_tokens.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "platform/crypto.h"

namespace lumorel::server {

namespace {

bool validName(const std::string& name) {
  // The unsigned char parameter matters: std::isalnum is undefined for negative values, which a
  // plain char can give for bytes above 0x7f.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

bool validToken(const std::string& token) {
  return token.size() >= 16 && token.size() <= 512 &&
         std::all_of(token.begin(), token.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

AdminTokens AdminTokens::load(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) throw std::runtime_error("cannot read the admin tokens file " + file);
  // A token file anyone on the machine can read is as good as published.
  if (info.st_mode & S_IROTH)
    throw std::runtime_error("the admin tokens file " + file + " is readable by every user: chmod 600 it");
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the admin tokens file " + file);
  AdminTokens tokens;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Skipped lines count too, so the number in an error matches the line in the file.
    ++number;
    // Without this, a file with CRLF line ends would leave '\r' on each token, and validToken
    // would reject it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first colon splits the line, so a token may contain colons itself: "ci:ab:cd" gives the
    // name "ci" and the token "ab:cd".
    const auto colon = line.find(':');
    const std::string where = file + " line " + std::to_string(number);
    if (colon == std::string::npos) throw std::runtime_error(where + " is not name:token");
    const std::string name = line.substr(0, colon), token = line.substr(colon + 1);
    if (!validName(name)) throw std::runtime_error(where + ": a token name is 1 to 64 letters, digits, '.', '_' or '-'");
    if (!validToken(token))
      throw std::runtime_error(where + ": token " + name + " must be 16 to 512 printable characters without spaces");
    for (const auto& known : tokens.tokens_)
      if (known.name == name) throw std::runtime_error(where + ": token name " + name + " is given twice");
    const auto digest = crypto::sha256(token.data(), token.size());
    Named named{name, {}};
    std::copy(digest.begin(), digest.end(), named.digest.begin());
    tokens.tokens_.push_back(std::move(named));
  }
  if (tokens.tokens_.empty()) throw std::runtime_error("the admin tokens file " + file + " names no token");
  return tokens;
}

std::optional<std::string> AdminTokens::nameOf(const std::string& authorization) const {
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme match is case-sensitive, and "<=" also turns away a bare "Bearer " with no token
  // after it.
  if (authorization.size() <= kScheme.size() || authorization.compare(0, kScheme.size(), kScheme) != 0)
    return std::nullopt;
  const std::string token = authorization.substr(kScheme.size());
  // Digests have one length whatever was sent, and every token is compared, so the time taken says
  // nothing about how much of a token was right or which one it nearly was.
  const auto digest = crypto::sha256(token.data(), token.size());
  const Named* found = nullptr;
  for (const auto& named : tokens_)
    if (CRYPTO_memcmp(named.digest.data(), digest.data(), digest.size()) == 0) found = &named;
  if (!found) return std::nullopt;
  return found->name;
}

}  // namespace lumorel::server
