/*
 * Turns a report from the page script into a statistics action and a bounded set of text fields.
 * webViewStatsAction picks the action from the report's type, while webViewReportMetadata copies
 * the fields listed in its table and ignores the rest. Fields that hold addresses pass through
 * cleanReportedUrl, which drops credentials, query and fragment and masks path segments that look
 * like ids; firstCharacters then limits the length.
 */
#include "LumorelPlugin/stats/web_view_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace lumorel::plugin {

namespace {

std::optional<std::string> textOf(const Json& report, const char* key) {
  if (!report.is_object()) return std::nullopt;
  auto it = report.find(key);
  // A value that is not text counts as missing: a line given as the number 7 is skipped, "7" is
  // used.
  if (it == report.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool allOf(const std::string& s, size_t minLength, int (*accept)(int)) {
  // The cast matters because the character tests are undefined for negative values, which bytes
  // above 127 become where char is signed.
  return s.size() >= minLength &&
         std::all_of(s.begin(), s.end(), [&](char c) { return accept(static_cast<unsigned char>(c)) != 0; });
}

bool isUuid(const std::string& s) {
  static constexpr std::array<size_t, 4> kDashes{8, 13, 18, 23};
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Hyphens must stand at positions 8, 13, 18 and 23 and hex digits elsewhere; letter case and
    // UUID version are not looked at.
    const bool dash = std::find(kDashes.begin(), kDashes.end(), i) != kDashes.end();
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool looksLikeId(const std::string& segment) {
  // "12345" stays and "123456" is masked. Hex text needs 16 characters, so short words made of the
  // letters a to f, such as "facade", are kept. A UUID needs its own test because its hyphens fail
  // the other two.
  return allOf(segment, 6, [](int c) { return std::isdigit(c); }) ||
         allOf(segment, 16, [](int c) { return std::isxdigit(c); }) || isUuid(segment);
}

// When neither sign occurs, the search gives npos and substr returns the whole text.
std::string cutBeforeQueryOrFragment(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

std::string webViewStatsAction(const std::optional<std::string>& type) {
  static const std::array<std::pair<const char*, const char*>, 8> kActions{{
      {"unhandled_rejection", "webview_unhandled_rejection"},
      {"resource_error", "webview_resource_error"},
      {"security_policy_violation", "webview_security_policy_violation"},
      {"webview_unclean_restart", "webview_unclean_restart"},
      {"render_process_gone", "webview_render_process_gone"},
      {"web_content_process_terminated", "webview_content_process_terminated"},
      {"webview_dom_content_loaded", "webview_dom_content_loaded"},
      {"webview_page_loaded", "webview_page_loaded"},
  }};
  if (type) {
    for (const auto& [reported, action] : kActions)
      if (*type == reported) return action;
  }
  // Covers a missing type, an unknown one and "javascript_error" itself, which is why that one has
  // no table entry.
  return "webview_javascript_error";
}

std::string cleanReportedUrl(const std::string& url) {
  if (url.empty()) return url;
  // scheme ":" "//" authority path ["?" query] ["#" fragment]
  const size_t colon = url.find(':');
  const bool schemeOk = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
                        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  // Relative addresses and forms without "//" have no authority to take apart, so they are just
  // cut.
  if (!schemeOk || url.compare(colon + 1, 2, "//") != 0) return cutBeforeQueryOrFragment(url);
  const size_t authorityStart = colon + 3;
  // min turns npos into the end of the text when nothing follows the authority.
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // Searches from the right, so that an "@" inside the user information is removed too.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const size_t portColon = authority.rfind(':');
  const bool bracketed = !authority.empty() && authority.front() == '[';
  // In a bracketed IPv6 host the colons belong to the address: "[::1]" has no port, while in
  // "[::1]:80" the last colon follows "]" and starts one.
  const bool hasPort = portColon != std::string::npos && (!bracketed || authority[portColon - 1] == ']');
  // An empty host, as in ":80" or in a file address with three slashes, falls back to the plain
  // cut.
  if ((hasPort ? portColon : authority.size()) == 0) return cutBeforeQueryOrFragment(url);

  const size_t pathEnd = std::min(url.find_first_of("?#", authorityEnd), url.size());
  const std::string path = url.substr(authorityEnd, pathEnd - authorityEnd);
  std::string cleanPath;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // "/users/123456/edit" becomes "/users/redacted/edit". The empty segment before the first
    // slash matches no id test, so slashes stay where they were.
    cleanPath += looksLikeId(segment) ? "redacted" : segment;
    if (slash == std::string::npos) break;
    cleanPath += '/';
    start = slash + 1;
  }
  return url.substr(0, colon) + "://" + authority + cleanPath;
}

std::string firstCharacters(const std::string& text, size_t maxCharacters) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cutting where the next character starts never splits a multi-byte one: "éab" limited to 2
      // gives "éa", which is three bytes.
      if (characters == maxCharacters) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

StatsMetadata webViewReportMetadata(const Json& report) {
  struct Field {
    const char* key;
    const char* source;
    const char* alternative;  // read when `source` is absent
    size_t max;
    bool url;
  };
  static const std::vector<Field> kFields{
      {"error_type", "type", nullptr, 64, false},
      {"message", "message", nullptr, 1024, false},
      {"source", "source", nullptr, 512, true},
      {"line", "line", "lineno", 32, false},
      {"column", "column", "colno", 32, false},
      {"stack", "stack", nullptr, 2048, false},
      {"tag_name", "tag_name", nullptr, 64, false},
      {"href", "href", nullptr, 512, true},
      {"user_agent", "user_agent", nullptr, 256, false},
      {"session_id", "session_id", nullptr, 128, false},
      {"duration_ms", "duration_ms", nullptr, 32, false},
      {"page_started_at", "page_started_at", nullptr, 64, false},
      {"previous_session_id", "previous_session_id", nullptr, 128, false},
      {"previous_href", "previous_href", nullptr, 512, true},
      {"previous_started_at", "previous_started_at", nullptr, 64, false},
      {"previous_updated_at", "previous_updated_at", nullptr, 64, false},
  };
  StatsMetadata metadata;
  for (const Field& field : kFields) {
    std::optional<std::string> value = textOf(report, field.source);
    // The alternative is read when the first key is missing or not text. An empty text counts as
    // present, so it is not replaced.
    if (!value && field.alternative) value = textOf(report, field.alternative);
    // Matches the fallback in webViewStatsAction, so the field and the action agree when the
    // report has no type.
    if (!value && std::string(field.key) == "error_type") value = "javascript_error";
    if (!value) continue;
    // Cleaning comes before cutting: a cut through a long number could leave five digits or fewer,
    // which would no longer be recognised as an id.
    std::string clean = firstCharacters(field.url ? cleanReportedUrl(*value) : *value, field.max);
    // Empty values are left out, so a key that is present has some text.
    if (!clean.empty()) metadata[field.key] = std::move(clean);
  }
  return metadata;
}

}  // namespace lumorel::plugin
