/*
 * Counts bracket depth over the raw text first, so a refused document never reaches the parser.
 */
#include "platform/json.h"

namespace lumorel {

bool jsonNestsDeeperThan(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Never drops below zero: otherwise the stray closers in ]][[[ would hide two levels.
      --depth;
    }
  }
  return false;
}

Json parseExternalJson(std::string_view text, const Json::parser_callback_t& callback) {
  if (jsonNestsDeeperThan(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, callback, false);
}

}  // namespace lumorel
