/*
 * Turns a Range header value into the whole body, one inclusive span of bytes, or unsatisfiable.
 * Text that does not read as a single range falls back to the whole body.
 */
#include "platform/gtk/byte_range.h"

#include <cctype>

namespace lumorel::gtk {
namespace {

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::optional<uint64_t> number(const std::string& s) {
  // Nineteen digits stay below 10^19, which fits 64 unsigned bits, so the loop cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

RangeRequest parseRangeHeader(const std::optional<std::string>& header, uint64_t size) {
  RangeRequest whole;
  if (!header) return whole;
  std::string value = trimmed(*header);
  const std::string unit = "bytes=";
  if (value.compare(0, unit.size(), unit) != 0) return whole;  // unknown units are ignored
  std::string rangeText = trimmed(value.substr(unit.size()));
  if (rangeText.find(',') != std::string::npos) return whole;
  size_t dash = rangeText.find('-');
  if (dash == std::string::npos) return whole;
  std::string firstText = trimmed(rangeText.substr(0, dash));
  std::string lastText = trimmed(rangeText.substr(dash + 1));
  RangeRequest unsatisfiable{RangeRequest::Kind::Unsatisfiable, {}};

  if (firstText.empty()) {  // suffix form: the last N bytes
    auto suffix = number(lastText);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return unsatisfiable;
    // With a size of 300, "-100" gives 200-299 and "-500" is cut to 0-299.
    uint64_t n = *suffix > size ? size : *suffix;
    return RangeRequest{RangeRequest::Kind::Partial, {size - n, size - 1}};
  }
  auto first = number(firstText);
  if (!first) return whole;
  std::optional<uint64_t> last;
  if (!lastText.empty()) {
    last = number(lastText);
    if (!last || *last < *first) return whole;  // syntactically invalid: ignore the header
  }
  // Comes after the order check, so "500-100" on a 300-byte file gives the whole body.
  if (*first >= size) return unsatisfiable;
  // With a size of 1000, "200-" and "200-5000" both give 200-999. The size is above zero here, so
  // size - 1 cannot wrap.
  uint64_t end = last && *last < size ? *last : size - 1;
  return RangeRequest{RangeRequest::Kind::Partial, {*first, end}};
}

}  // namespace lumorel::gtk
