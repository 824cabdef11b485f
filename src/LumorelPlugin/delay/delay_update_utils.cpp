/*
 * Re-evaluates the stored delay conditions and writes back the ones that still hold.
 * checkCancelDelay takes one clock reading, loads the list from the defaults store, asks keeps
 * about each condition in order and rebuilds the JSON array from those kept; when none is left it
 * removes the key. The list is not cached here, so the store carries it from one call to the next.
 * A foreground check measures the stay from the saved background timestamp, so that timestamp must
 * be set on leaving and unset only after the check.
 */
#include "LumorelPlugin/delay/delay_update_utils.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "LumorelPlugin/delay/delay_date.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/json.h"

namespace lumorel::plugin {

namespace {

// A base-10 64-bit integer with an optional sign; 0 for anything else (empty text included).
int64_t backgroundLimit(const std::string& text) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // Covers both an empty text and a lone sign.
  if (pos == text.size()) return 0;
  // Accumulated as a negative number so that the lowest 64-bit value fits.
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. The division rounds toward zero,
    // which makes the bound exact: with value at -922337203685477580 a digit 8 still fits and
    // gives the lowest 64-bit value, while a digit 9 moves the bound to -922337203685477579 and
    // the text reads as 0.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The lowest value has no positive counterpart, so 9223372036854775808 without a minus sign
  // counts as out of range.
  return value == std::numeric_limits<int64_t>::min() ? 0 : -value;
}

std::string notSemanticVersion(const std::string& text) {
  return "\"" + text +
         "\" is not a semantic version (MAJOR.MINOR.PATCH with optional -prerelease and +build)";
}

}  // namespace

std::string cancelDelaySourceText(CancelDelaySource source) {
  switch (source) {
    case CancelDelaySource::killed:
      return "KILLED";
    case CancelDelaySource::background:
      return "BACKGROUND";
    case CancelDelaySource::foreground:
      break;
  }
  return "FOREGROUND";
}

// The store, clock and logger are held by reference and must outlive this object; the version is
// its own copy.
DelayUpdateUtils::DelayUpdateUtils(DefaultsStore& defaults, const Clock& clock, Logger& logger,
                                   SemanticVersion currentVersionNative)
    : defaults_(defaults),
      clock_(clock),
      logger_(logger),
      currentVersionNative_(std::move(currentVersionNative)) {}

// The text is stored without being checked. One that is not a JSON array reads back as an empty
// list and so delays nothing.
bool DelayUpdateUtils::setMultiDelay(const std::string& delayConditions) {
  if (!defaults_.setString(kDelayConditionsKey, delayConditions)) return false;
  defaults_.synchronize();
  logger_.info("Delay update saved");
  return true;
}

bool DelayUpdateUtils::cancelDelay(const std::string& source) {
  if (!defaults_.remove(kDelayConditionsKey)) return false;
  defaults_.synchronize();
  logger_.info("All delays canceled from " + source);
  return true;
}

void DelayUpdateUtils::setBackgroundTimestamp(int64_t ms) {
  defaults_.setInteger(kBackgroundTimestampKey, ms);
  defaults_.synchronize();
  logger_.info("Background timestamp saved");
}

void DelayUpdateUtils::unsetBackgroundTimestamp() {
  defaults_.remove(kBackgroundTimestampKey);
  defaults_.synchronize();
  logger_.info("Background timestamp removed");
}

std::vector<DelayCondition> DelayUpdateUtils::storedConditions() const {
  return readStoredDelayConditions(defaults_);
}

// Only judges and logs: a condition disappears because checkCancelDelay leaves it out of the list
// it writes back. An absent value is treated as an empty text, and the index serves the log lines
// alone.
bool DelayUpdateUtils::keeps(const DelayCondition& condition, size_t index, CancelDelaySource source,
                             int64_t now) {
  const std::string v = condition.value.value_or("");
  const std::string i = std::to_string(index);
  const std::string sourceText = cancelDelaySourceText(source);
  switch (condition.kind) {
    case DelayUntilNext::background: {
      const std::string kept = "Background delay (value: " + v + ") condition kept at index " + i +
                               " (source: " + sourceText + ")";
      // The stay is over only on the return to the foreground, so the other two moments cannot
      // meet this condition.
      if (source != CancelDelaySource::foreground) {
        logger_.info(kept);
        return true;
      }
      // Without a timestamp the app did not go to the background since it was last in the
      // foreground (it was quit there, the usual way on a desktop): no stay to measure, none met.
      const std::optional<int64_t> since = defaults_.integer(kBackgroundTimestampKey);
      if (!since) {
        logger_.info(kept);
        return true;
      }
      // A wall clock set back leaves no negative stay.
      const int64_t delta = now > *since ? now - *since : 0;
      const int64_t limit = backgroundLimit(v);
      // The stay must exceed the limit: with a value of 5000, a stay of 5000 ms keeps the
      // condition and 5001 ms removes it. An empty or unreadable value gives a limit of 0, which
      // any stay of at least 1 ms passes.
      if (delta <= limit) {
        logger_.info(kept);
        return true;
      }
      logger_.info("Background condition (value: " + v + ") deleted at index " + i +
                   ". Delta: " + std::to_string(delta) + ", longValue: " + std::to_string(limit));
      return false;
    }
    case DelayUntilNext::kill:
      if (source == CancelDelaySource::killed) {
        logger_.info("Kill delay (value: " + v + ") removed at index " + i + " after app kill");
        return false;
      }
      logger_.info("Kill delay (value: " + v + ") condition kept at index " + i + " (source: " + sourceText +
                   ")");
      return true;
    case DelayUntilNext::date: {
      if (v.empty()) {
        logger_.error("Date delay (value: " + v + ") condition removed due to empty value at index " + i);
        return false;
      }
      // A date that cannot be read is dropped rather than kept, since no later check could ever
      // meet it and updates would stay blocked.
      const auto date = parseDelayDateMs(v);
      if (!date) {
        logger_.error("Date delay (value: " + v + ") condition removed due to parsing issue at index " + i);
        return false;
      }
      // Applies whatever the source is. At the exact millisecond of the date the condition still
      // holds.
      if (now > *date) {
        logger_.info("Date delay (value: " + v + ") condition removed due to expired date at index " + i);
        return false;
      }
      logger_.info("Date delay (value: " + v + ") kept at index " + i);
      return true;
    }
    case DelayUntilNext::nativeVersion: {
      if (v.empty()) {
        logger_.error("Native version delay (value: " + v +
                      ") condition removed due to empty value at index " + i);
        return false;
      }
      const auto wanted = SemanticVersion::parse(v);
      if (!wanted) {
        logger_.error("Native version delay (value: " + v +
                      ") condition removed due to parsing issue at index " + i + ": " +
                      notSemanticVersion(v));
        return false;
      }
      // Reaching the wanted version is enough: with 1.5.0 wanted, a native 1.4.0 keeps the
      // condition, while 1.5.0 or later removes it.
      if (currentVersionNative_.compare(*wanted) < 0) {
        logger_.info("Native version delay (value: " + v + ") kept at index " + i);
        return true;
      }
      logger_.info("Native version delay (value: " + v + ") condition removed due to above limit at index " +
                   i);
      return false;
    }
  }
  // Every case above returns, so only a kind outside the enumeration gets here, and it goes on
  // holding updates back.
  return true;
}

void DelayUpdateUtils::checkCancelDelay(CancelDelaySource source) {
  // Read once so that all conditions are judged against the same instant.
  const int64_t now = clock_.wallMs();
  // Elements skipped while reading are missing from this list: indexes in the log count without
  // them, and the write below drops them from the store for good.
  const std::vector<DelayCondition> conditions = storedConditions();
  Json remaining = Json::array();
  for (size_t index = 0; index < conditions.size(); ++index) {
    const DelayCondition& condition = conditions[index];
    if (keeps(condition, index, source, now))
      remaining.push_back(Json{{"kind", condition.getKind()}, {"value", condition.value.value_or("")}});
  }
  if (remaining.empty()) {
    cancelDelay("checkCancelDelay");
    return;
  }
  // Values come from a JSON text already, so only invalid UTF-8 can stop the dump; the list is then
  // stored empty, as a list that no longer parses holds nothing back.
  std::string text;
  try {
    text = remaining.dump();
  } catch (const std::exception&) {
    text.clear();
  }
  // Runs even when no condition was removed. An absent value is then stored as an empty text,
  // which keeps treats the same way.
  setMultiDelay(text);
}

}  // namespace lumorel::plugin
