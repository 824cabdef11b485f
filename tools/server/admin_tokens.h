#pragma once
// The administration API's named bearer tokens, read once from the file the operator gives with
// --admin-tokens. Only each token's SHA-256 is kept in memory, and a presented token is compared
// against every one of them in constant time, so neither the comparison's time nor a memory dump
// gives a token away.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumorel::server {

class AdminTokens {
 public:
  // Lines "name:token"; blank lines and lines starting with '#' are skipped. A name is 1 to 64
  // letters, digits, '.', '_' or '-'; a token at least 16 and at most 512 printable characters
  // without spaces. The file must not be readable by others than its owner's group. Throws
  // std::runtime_error naming the file and the line (never the token) when it cannot be used.
  static AdminTokens load(const std::string& file);

  // The name of the token an "Authorization" header value ("Bearer <token>") carries, if it is one
  // of ours.
  std::optional<std::string> nameOf(const std::string& authorization) const;

  // The SHA-256 of the token of that name, or null: a dashboard session is bound to it, so that a
  // token changed in the file ends the sessions it opened.
  const std::array<uint8_t, 32>* digestOf(const std::string& name) const {
    for (const auto& named : tokens_)
      if (named.name == name) return &named.digest;
    return nullptr;
  }

  size_t size() const { return tokens_.size(); }

 private:
  struct Named {
    std::string name;
    std::array<uint8_t, 32> digest;
  };
  std::vector<Named> tokens_;
};

}  // namespace lumorel::server
