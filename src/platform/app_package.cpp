/*
 * Loads a package's two JSON files into memory and answers lookups on them, and places and creates
 * the container's folders. load() parses the files and hands them to the constructor, which makes
 * sure both are objects; the lookups rely on that and treat a value of the wrong type as absent.
 * Loading reports problems by exceptions, folder creation by a Status.
 */
#include "platform/app_package.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace lumorel {
namespace {

// An absent file reads as an empty object; a file that is there must be a JSON object.
Json readObject(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  Json value = parseExternalJson(text.str());
  // A discarded value is not an object either, so this test goes first to give broken syntax its
  // own message.
  if (value.is_discarded()) throw std::runtime_error(file.string() + " is not valid JSON");
  if (!value.is_object()) throw std::runtime_error(file.string() + " must hold a JSON object");
  return value;
}

// A value of another type is not converted: {"buildNumber": 1} reads as absent, {"buildNumber":
// "1"} as "1".
std::optional<std::string> textAt(const Json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

AppPackage AppPackage::load(const fs::path& root) {
  return AppPackage(root, readObject(root / "app.json"), readObject(root / "app.config.json"));
}

AppPackage::AppPackage(fs::path root, Json info, Json config)
    : root_(std::move(root)),
      info_(info.is_object() ? std::move(info) : Json::object()),
      config_(config.is_object() ? std::move(config) : Json::object()) {}

std::optional<std::string> AppPackage::infoText(const std::string& key) const {
  return textAt(info_, key);
}

Json AppPackage::pluginConfig(const std::string& pluginName) const {
  auto plugins = config_.find("plugins");
  if (plugins == config_.end() || !plugins->is_object()) return Json::object();
  auto section = plugins->find(pluginName);
  if (section == plugins->end() || !section->is_object()) return Json::object();
  return *section;
}

std::optional<std::string> AppPackage::configText(const std::string& key) const {
  return textAt(config_, key);
}

std::optional<std::string> AppPackage::serverUrl() const {
  auto server = config_.find("server");
  if (server == config_.end()) return std::nullopt;
  auto url = textAt(*server, "url");
  // An empty URL counts as no server at all.
  if (url && url->empty()) return std::nullopt;
  return url;
}

fs::path AppContainer::defaultRootFor(const std::string& appId) {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored. With HOME=/home/u and appId com.example.hello the result
  // is then /home/u/.local/share/com.example.hello.
  if (dataHome && *dataHome == '/') return fs::path(dataHome) / appId;
  const char* home = std::getenv("HOME");
  fs::path base = home && *home ? fs::path(home) : fs::temp_directory_path();
  return base / ".local" / "share" / appId;
}

Status AppContainer::createFolders() const {
  for (const fs::path& folder :
       {library(), caches(), applicationSupport(), documents(), tmp(), defaultsDatabase().parent_path()}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories also returns false for a folder that already exists, so ec and
    // is_directory decide instead. An error in ec skips is_directory, which would overwrite it.
    if (ec || !fs::is_directory(folder, ec)) {
      return Status(ec ? StatusCode::kInternal : StatusCode::kAlreadyExists,
                    "cannot create folder " + folder.string() + ": " + (ec ? ec.message() : "not a folder"));
    }
  }
  return Status::success();
}

}  // namespace lumorel
