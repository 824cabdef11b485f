/*
 * Parses, prints and orders version texts. parse cuts the text from the right, first the build
 * part and then the pre-release, until three numbers remain, and a malformed part fails the whole
 * parse. compare walks the pieces from the left and leaves out build, so 1.0.0+a and 1.0.0+b are
 * equal.
 */
#include "LumorelPlugin/service/semantic_version.h"

#include <cctype>

namespace lumorel::plugin {
namespace {

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<uint64_t> numericPart(const std::string& s) {
  // Nineteen digits are the most that surely fit: 9,999,999,999,999,999,999 is below 2^64, so
  // stoull cannot go out of range here.
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(s);
}

std::optional<std::vector<std::string>> identifiers(const std::string& s, bool rejectLeadingZero) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string id = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Catches an empty text, a doubled dot and a dot at the end: after "1." start equals the size
    // and substr gives "".
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    // Concerns purely numeric pieces: "01" is refused while "0" and "0a" pass.
    if (rejectLeadingZero && allDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.push_back(id);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(const std::string& text) {
  std::string core = text;
  SemanticVersion v;
  // Build is cut off first because it may hold a hyphen: in 1.0.0+a-b the dash must not start a
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string::npos) {
    auto b = identifiers(core.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = *b;
    core.resize(plus);
  }
  if (auto dash = core.find('-'); dash != std::string::npos) {
    auto p = identifiers(core.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.prerelease = *p;
    core.resize(dash);
  }
  auto numbers = identifiers(core, true);
  if (!numbers || numbers->size() != 3) return std::nullopt;
  auto ma = numericPart((*numbers)[0]), mi = numericPart((*numbers)[1]), pa = numericPart((*numbers)[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string SemanticVersion::toString() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!prerelease.empty()) s += "-" + joined(prerelease);
  if (!build.empty()) s += "+" + joined(build);
  return s;
}

int SemanticVersion::compare(const SemanticVersion& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  if (prerelease.empty() || o.prerelease.empty()) {
    if (prerelease.empty() == o.prerelease.empty()) return 0;
    return prerelease.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (size_t i = 0; i < prerelease.size() && i < o.prerelease.size(); ++i) {
    const std::string &a = prerelease[i], &b = o.prerelease[i];
    bool an = allDigits(a), bn = allDigits(b);
    if (an && bn) {
      // parse lets no leading zeros through, so the longer number is the greater: 9 comes before
      // 10 with no conversion that could overflow.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (a != b) return a < b ? -1 : 1;
    } else if (an != bn) {
      // A numeric piece ranks below one with letters or hyphens: 1.0.0-1 comes before 1.0.0-alpha.
      return an ? -1 : 1;
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  // All shared pieces are equal, so the shorter list comes first: alpha before alpha.1.
  if (prerelease.size() == o.prerelease.size()) return 0;
  return prerelease.size() < o.prerelease.size() ? -1 : 1;
}

}  // namespace lumorel::plugin
