// The app package's app.json and app.config.json, read from disk as the shell and the plug-in read
// them: the app id that names the container, the plug-in settings, the dev-server URL.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/plugin_config.h"
#include "fuzz_support.h"
#include "platform/app_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  FuzzedDataProvider input(data, size);
  const std::string info = input.ConsumeRandomLengthString(4096);
  const std::string config = input.ConsumeRemainingBytesAsString();
  const auto root = fuzz::scratchFolder() / "package";
  std::filesystem::create_directories(root);
  std::ofstream(root / "app.json", std::ios::trunc) << info;
  std::ofstream(root / "app.config.json", std::ios::trunc) << config;

  // A file that is not a JSON object is refused with a message the shell shows (its callers catch).
  std::optional<AppPackage> loaded;
  try {
    loaded.emplace(AppPackage::load(root));
  } catch (const std::runtime_error& error) {
    FUZZ_CHECK(std::string(error.what()).find("app.") != std::string::npos);
    return 0;
  }
  const AppPackage& package = *loaded;
  (void)package.serverUrl();
  const Json lumorelConfig = package.pluginConfig("Lumorel");
  const std::string appId = plugin::resolveAppId(
      package.identifier(), package.configText("appId"),
      lumorelConfig.contains("appId") && lumorelConfig["appId"].is_string()
          ? std::optional<std::string>(lumorelConfig["appId"].get<std::string>())
          : std::nullopt);
  if (!appId.empty() && !plugin::unsafeAppIdMessage(appId)) {
    // An accepted id names exactly one folder below the data home.
    const std::filesystem::path asPath(appId);
    FUZZ_CHECK(std::distance(asPath.begin(), asPath.end()) == 1);
    FUZZ_CHECK(appId != "." && appId != "..");
    FUZZ_CHECK(appId.find('/') == std::string::npos);
  }
  std::vector<std::string> errors;
  const plugin::PluginSettings settings = plugin::readPluginSettings(lumorelConfig, errors);
  FUZZ_CHECK(settings.appReadyTimeout >= 0 && settings.periodCheckDelay >= 0);
  return 0;
}
