/*
 * Checks and escapes URL text byte by byte, without building a URL object or touching the network.
 * The web check settles the scheme and the start of the host, then leaves the remaining rules to
 * the general one. The escaping stands apart and accepts any bytes.
 */
#include "LumorelPlugin/service/url_text.h"

#include <cctype>
#include <string_view>

namespace lumorel::plugin {

namespace {

bool isUrlCharacter(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

bool parsesAsUrl(const std::string& text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isUrlCharacter(c)) return false;
    // Both digits must lie inside the text: "a%2F" passes, while "a%2" ends too early and is
    // refused.
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
      return false;
  }
  const size_t colon = text.find(':');
  const size_t delimiter = text.find_first_of("/?#");
  // A colon after the first "/", "?" or "#" is not a scheme separator, so "/a:b" and plain "abc"
  // pass without one.
  if (colon == std::string::npos || (delimiter != std::string::npos && delimiter < colon)) return true;
  if (colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool isWebUrl(const std::string& text) {
  size_t host = 0;
  if (text.starts_with("http://")) {
    host = 7;
  } else if (text.starts_with("https://")) {
    host = 8;
  } else {
    return false;
  }
  if (host >= text.size() || text[host] == '/' || text[host] == '?' || text[host] == '#') return false;
  return parsesAsUrl(text);
}

std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The bound keeps bytes from 0x80 up escaped whatever the locale calls a letter: "é" in UTF-8
    // becomes "%C3%A9".
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace lumorel::plugin
