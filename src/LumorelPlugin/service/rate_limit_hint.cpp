#include "LumorelPlugin/service/rate_limit_hint.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/json.h"

namespace lumorel {

namespace {

std::string trimmed(const std::string& text) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto begin = std::find_if(text.begin(), text.end(), notSpace);
  auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
  return begin < end ? std::string(begin, end) : std::string();
}

// The whole text as a number; anything else (an HTTP date, "12s", "") gives nothing.
std::optional<double> wholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// The value under key inside "moreInfo" when the key is there, else at the top level.
const Json* lookup(const Json& body, const char* key) {
  // A key in "moreInfo" wins even when its value turns out to be unusable; the top level is then
  // not tried.
  if (auto more = body.find("moreInfo"); more != body.end() && more->is_object())
    if (auto it = more->find(key); it != more->end()) return &*it;
  if (auto it = body.find(key); it != body.end()) return &*it;
  return nullptr;
}

std::string nonEmptyText(const Json& body, const char* key, const char* fallback) {
  auto it = body.find(key);
  if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return fallback;
}

}  // namespace

RateLimitHint readRateLimitHint(const std::optional<std::string>& body, const std::optional<std::string>& retryAfter,
                                int64_t nowMs) {
  Json parsed = body ? parseExternalJson(*body) : Json();
  if (!parsed.is_object()) parsed = Json::object();

  RateLimitHint hint;
  hint.error = nonEmptyText(parsed, "error", "too_many_requests");
  hint.message = nonEmptyText(parsed, "message", "Too many requests");

  const double now = static_cast<double>(nowMs);
  double until = 0;
  std::optional<double> headerSeconds = retryAfter ? wholeNumber(trimmed(*retryAfter)) : std::nullopt;
  if (headerSeconds && *headerSeconds >= 0) {
    until = now + *headerSeconds * 1000;
  } else {
    const Json* seconds = lookup(parsed, "retryAfterSeconds");
    std::optional<double> secondsValue = seconds ? number(*seconds) : std::nullopt;
    if (secondsValue && *secondsValue >= 0) {
      until = now + *secondsValue * 1000;
    } else if (const Json* reset = lookup(parsed, "rateLimitResetAt")) {
      until = number(*reset).value_or(0);
    }
  }
  hint.untilMs = until > now ? std::min(until, now + kLongestBlockMs) : 0;
  if (std::isnan(hint.untilMs)) hint.untilMs = 0;
  return hint;
}

int64_t secondsUntil(double untilMs, int64_t nowMs) {
  // Rounded up, so 1,500 ms left reads as 2 s and not 1.
  double seconds = std::ceil((untilMs - static_cast<double>(nowMs)) / 1000.0);
  if (!(seconds > 0)) return 0;
  return static_cast<int64_t>(std::min(seconds, 86'400.0));
}

}  // namespace lumorel
