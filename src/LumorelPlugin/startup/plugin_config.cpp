/*
 * Turns the plug-in's JSON configuration into typed settings. Small readers fetch one key each and
 * fall back when it is missing, null or of the wrong type; the clamp and normalize functions then
 * bring the value into its permitted range or set of names. Faulty update modes and an overlong
 * default channel are also described in `errors`, while reading goes on with a replacement value.
 */
#include "LumorelPlugin/startup/plugin_config.h"

#include <cmath>
#include <limits>

#include "LumorelPlugin/service/identity_limits.h"

namespace lumorel::plugin {
namespace {

// Null stands for "not given", whether the key is missing, its value is JSON null or the
// configuration is no object. The pointer leads into `config` and is valid only as long as that is
// neither changed nor destroyed.
const Json* lookup(const Json& config, const std::string& key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& config, const std::string& key) {
  const Json* v = lookup(config, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Texts are not converted: "true" in quotes gives the fallback. Keys that accept both forms, such
// as autoUpdate, are therefore read with text() first.
bool boolean(const Json& config, const std::string& key, bool fallback) {
  const Json* v = lookup(config, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

int64_t integer(const Json& config, const std::string& key, int64_t fallback) {
  const Json* v = lookup(config, key);
  if (!v || !v->is_number()) return fallback;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Must come before the is_number_integer() test, which is true for unsigned numbers as well; a
  // value such as 9223372036854775808 would then wrap to a negative one instead of becoming kMax.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  // Converting a double outside the range of int64 is undefined: saturate first (2^63 is exact).
  const double d = v->get<double>();
  // NaN compares false with everything, so it would pass both limits below and reach the cast.
  if (std::isnan(d)) return fallback;
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int64_t>(d);
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

bool isDirectMode(const std::string& mode) { return mode == "atInstall" || mode == "onLaunch" || mode == "always"; }

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

// Names are matched exactly, case included, so "Always" falls through to "atBackground". The
// caller notices an unknown name by comparing the result with its input.
std::string normalizeAutoUpdateMode(const std::string& text) {
  if (text == "false" || text == "off") return "off";
  if (text == "true" || text == "atBackground") return "atBackground";
  if (text == "atInstall" || text == "onLaunch" || text == "always" || text == "onlyDownload") return text;
  return "atBackground";
}

// Accepts a JSON boolean or a text; true in either form means "always". A value of another type,
// such as a number, counts as false without an error.
std::string parseDirectUpdateMode(const Json& config, std::vector<std::string>& errors) {
  auto raw = text(config, "directUpdate");
  if (!raw) return boolean(config, "directUpdate", false) ? "always" : "false";
  if (*raw == "true") return "always";
  if (*raw == "false" || isDirectMode(*raw)) return *raw;
  errors.push_back("Invalid directUpdate value: " + inQuotes(*raw) + ". Supported values are: false, true, " +
                   inQuotes("always") + ", " + inQuotes("atInstall") + ", " + inQuotes("onLaunch") + ". Defaulting to " +
                   inQuotes("false") + ".");
  return "false";
}

AutoUpdateSettings parseAutoUpdateConfig(const Json& config, std::vector<std::string>& errors) {
  std::string mode;
  auto raw = text(config, "autoUpdate");
  if (raw && !raw->empty() && *raw != "true" && *raw != "false") {
    // A mode name: the legacy directUpdate key does not apply.
    mode = normalizeAutoUpdateMode(*raw);
    // "true" and "false" were ruled out above and every valid mode name maps to itself, so a
    // difference can only mean an unknown name.
    if (mode != *raw) {
      errors.push_back("Invalid autoUpdate value: " + inQuotes(*raw) + ". Supported values are: true, false, " +
                       inQuotes("off") + ", " + inQuotes("atBackground") + ", " + inQuotes("atInstall") + ", " +
                       inQuotes("onLaunch") + ", " + inQuotes("always") + ", " + inQuotes("onlyDownload") +
                       ". Defaulting to " + inQuotes("atBackground") + ".");
    }
  } else {
    // A missing or non-boolean value leaves updates on, whereas an empty text is not "true" and
    // turns them off.
    bool enabled = raw ? *raw == "true" : boolean(config, "autoUpdate", true);
    if (!enabled) {
      mode = "off";
    } else {
      // Read only when updates are on, so a wrong directUpdate value is not reported while
      // autoUpdate is false. With autoUpdate true, directUpdate "onLaunch" gives the mode
      // "onLaunch", and false gives "atBackground".
      std::string legacy = parseDirectUpdateMode(config, errors);
      mode = isDirectMode(legacy) ? legacy : "atBackground";
    }
  }
  // The other fields are all derived from `mode`, so they cannot contradict it: "onLaunch" gives
  // autoUpdate true and directUpdate true, "onlyDownload" gives autoUpdate true but
  // directUpdateMode "false".
  AutoUpdateSettings s;
  s.autoUpdateMode = mode;
  s.autoUpdate = mode != "off";
  s.directUpdateMode = isDirectMode(mode) ? mode : "false";
  s.directUpdate = isDirectMode(s.directUpdateMode);
  return s;
}

std::string normalizeShakeMenuGesture(const std::optional<std::string>& text) {
  if (!text) return "shake";
  return trimmed(*text) == "threeFingerPinch" ? "threeFingerPinch" : "shake";
}

// Everything up to 1000, negative values included, becomes 1000; 1001 is the first value kept as
// given.
int64_t clampAppReadyTimeout(int64_t ms) {
  if (ms < 1001) return 1000;
  return ms > kMaxAppReadyTimeoutMs ? kMaxAppReadyTimeoutMs : ms;
}

// Zero and negative values give 0, and 1 to 600 are raised to 600, so a result other than 0 is
// never below ten minutes.
int64_t clampPeriodCheckDelay(int64_t seconds) {
  if (seconds < 1) return 0;
  if (seconds <= 600) return 600;
  return seconds > kMaxPeriodCheckDelaySeconds ? kMaxPeriodCheckDelaySeconds : seconds;
}

// A negative value becomes 0, which SplashscreenSettings defines as never hidden by time.
int64_t clampAutoSplashscreenTimeout(int64_t ms) { return ms < 0 ? 0 : ms; }

PluginSettings readPluginSettings(const Json& config, std::vector<std::string>& errors) {
  PluginSettings s;
  s.osLogging = boolean(config, "osLogging", true);
  s.disableJSLogging = boolean(config, "disableJSLogging", false);
  s.persistCustomId = boolean(config, "persistCustomId", false);
  s.allowSetDefaultChannel = boolean(config, "allowSetDefaultChannel", true);
  s.persistDefaultChannelOnReinstall = boolean(config, "persistDefaultChannelOnReinstall", true);
  s.persistModifyUrl = boolean(config, "persistModifyUrl", false);
  s.allowManualBundleError = boolean(config, "allowManualBundleError", false);
  s.allowPreview = boolean(config, "allowPreview", false);
  s.version = text(config, "version");
  s.autoDeleteFailed = boolean(config, "autoDeleteFailed", true);
  s.autoDeletePrevious = boolean(config, "autoDeletePrevious", true);
  s.keepUrlPathAfterReload = boolean(config, "keepUrlPathAfterReload", false);
  s.autoSplashscreen = boolean(config, "autoSplashscreen", false);
  s.autoSplashscreenLoader = boolean(config, "autoSplashscreenLoader", false);
  s.autoSplashscreenTimeout = clampAutoSplashscreenTimeout(integer(config, "autoSplashscreenTimeout", 10000));
  // The default replaces only a missing or non-text value; an empty text is kept as given. The
  // other URLs below follow the same rule.
  s.updateUrl = text(config, "updateUrl").value_or(kDefaultUpdateUrl);
  s.autoUpdate = parseAutoUpdateConfig(config, errors);
  s.appReadyTimeout = clampAppReadyTimeout(integer(config, "appReadyTimeout", 10000));
  // Read as a whole number first, so a configured 2.5 becomes 2.0.
  s.responseTimeout = static_cast<double>(integer(config, "responseTimeout", 20));
  s.resetWhenUpdate = boolean(config, "resetWhenUpdate", true);
  s.shakeMenu = boolean(config, "shakeMenu", false);
  s.allowShakeChannelSelector = boolean(config, "allowShakeChannelSelector", false);
  s.shakeMenuGesture = normalizeShakeMenuGesture(text(config, "shakeMenuGesture"));
  s.periodCheckDelay = clampPeriodCheckDelay(integer(config, "periodCheckDelay", 0));
  s.publicKey = text(config, "publicKey").value_or("");
  s.releaseStatements = text(config, "releaseStatements");
  // Entries that are not texts are skipped without an error, and the rest keep their order.
  if (auto keys = config.find("statementKeys"); keys != config.end() && keys->is_array()) {
    for (const auto& key : *keys)
      if (key.is_string()) s.statementKeys.push_back(key.get<std::string>());
  }
  // Stays optional because resolveAppId() lets any given value, even an empty one, win over the
  // host's, so "not given" must remain distinguishable.
  s.appId = text(config, "appId");
  s.statsUrl = text(config, "statsUrl").value_or(kDefaultStatsUrl);
  s.channelUrl = text(config, "channelUrl").value_or(kDefaultChannelUrl);
  s.defaultChannel = text(config, "defaultChannel");
  // size() counts bytes, not characters, so a channel name with accented letters in UTF-8 reaches
  // the limit sooner.
  if (s.defaultChannel && s.defaultChannel->size() > kMaxChannelBytes) {
    // Sent with every request, it would make each of them too large for the service.
    errors.push_back("Invalid defaultChannel: longer than " + std::to_string(kMaxChannelBytes) +
                     " bytes. Ignored.");
    s.defaultChannel.reset();
  }
  s.allowModifyUrl = boolean(config, "allowModifyUrl", false);
  s.allowModifyAppId = boolean(config, "allowModifyAppId", false);
  s.storeLookupUrl = text(config, "storeLookupUrl").value_or(kDefaultStoreLookupUrl);
  s.storePageUrl = text(config, "storePageUrl").value_or(kDefaultStorePageUrl);
  // A blank name would leave the service unable to tell the device's kind at all.
  const std::string platform = trimmed(text(config, "reportedPlatform").value_or(""));
  s.reportedPlatform = platform.empty() ? kDefaultReportedPlatform : platform;
  return s;
}

}  // namespace lumorel::plugin
