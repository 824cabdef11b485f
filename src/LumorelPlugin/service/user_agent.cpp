#include "LumorelPlugin/service/user_agent.h"

#include <cstdint>
#include <vector>

namespace lumorel {

namespace {

// Decodes UTF-8 into code points; a malformed or overlong sequence yields nothing for its lead byte.
std::vector<uint32_t> codePoints(const std::string& text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow; -1 marks a stray continuation byte or an
    // impossible lead.
    int extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xE ? 2 : (byte >> 3) == 0x1E ? 3 : -1;
    // Skips a single byte, so decoding picks up again at the next possible lead.
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) {
      ++i;
      continue;
    }
    // The shift strips the length marker: 0x1F remains for one following byte, 0x0F for two, 0x07
    // for three.
    uint32_t cp = extra == 0 ? byte : byte & (0x3F >> extra);
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest code point each length may encode. C0 AF decodes to 0x2F, below 0x80, and is
    // refused as overlong.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (!valid || cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {  // only code points up to 255 are kept
    // Two bytes are enough here: 0xE9 gives C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Line breaks and other control characters fall outside both ranges, so a value cannot break the
// header line.
bool isKept(uint32_t cp) { return (cp >= 32 && cp <= 126) || (cp >= 160 && cp <= 255); }
// Of the kept characters, the space and the no-break space are white space.
bool isSpace(uint32_t cp) { return cp == 32 || cp == 160; }

}  // namespace

std::string cleanUserAgentPart(const std::string& text) {
  std::vector<uint32_t> kept;
  for (uint32_t cp : codePoints(text))
    if (isKept(cp)) kept.push_back(cp);
  size_t begin = 0, end = kept.size();
  while (begin < end && isSpace(kept[begin])) ++begin;
  while (end > begin && isSpace(kept[end - 1])) --end;
  if (begin == end) return "unknown";
  std::string out;
  for (size_t i = begin; i < end; ++i) appendUtf8(out, kept[i]);
  return out;
}

std::string userAgent(const std::string& pluginVersion, const std::string& appId, const std::string& platform,
                      const std::string& versionOs) {
  return "Lumorel/" + cleanUserAgentPart(pluginVersion) + " (" + cleanUserAgentPart(appId) + ") " +
         cleanUserAgentPart(platform) + "/" + cleanUserAgentPart(versionOs);
}

}  // namespace lumorel
