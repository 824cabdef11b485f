#include "rollout.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "bounded_json.h"
#include "platform/crypto.h"

namespace lumorel::server {

namespace {

std::optional<Json> releaseJsonIn(const fs::path& folder) {
  std::ifstream in(folder / "release.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json release = parseBoundedJson(text.str());
  if (release.is_discarded() || !release.is_object()) return std::nullopt;
  attachStatement(release, folder);
  return release;
}

// Offers `version` of the store on the channel: its release folder, or the builtin bundle. The
// files read are added to `sources`, when given.
void offer(Channel& channel, const ReleaseSnapshot& snapshot, const std::string& version,
           std::vector<fs::path>* sources = nullptr) {
  if (version == "builtin") {
    channel.release = Json{{"format", 1}, {"version", "builtin"}};
    channel.releasePrefix.clear();
    return;
  }
  const StoredRelease* stored = snapshot.release(channel.name, version);
  const std::string prefix = stored ? stored->folder : version + "/";
  const fs::path folder = channel.folder / prefix;
  if (sources) sources->insert(sources->end(), {folder, folder / "release.json", folder / "statement.json", folder / "statement.sig"});
  channel.release = releaseJsonIn(folder);
  channel.releasePrefix = prefix;
}

// Nothing new for a device: the answer says "up to date" for what it runs.
void offerNothingNew(Channel& channel, const std::string& versionName) {
  channel.release = Json{{"format", 1}, {"version", versionName.empty() ? "builtin" : versionName}};
  channel.releasePrefix.clear();
}

// The version and sequence a statement text names, read without checking it: the server holds no key
// and only chooses which of the publisher's statements to pass on; devices check them.
struct StatementHead {
  std::string channel, version;
  uint64_t sequence = 0;
};
std::optional<StatementHead> headOf(const std::string& text) {
  const Json json = parseBoundedJson(text);
  if (!json.is_object() || !json.contains("sequence") || !json["sequence"].is_number_unsigned()) return std::nullopt;
  return StatementHead{json.value("channel", std::string()), json.value("version", std::string()),
                       json["sequence"].get<uint64_t>()};
}

// The return statement of the release in `folder` when devices that took the release can accept it:
// it is for this channel and ranks above the release's own statement.
std::optional<StatementHead> usableReturnIn(const Channel& channel, const fs::path& folder,
                                            std::optional<StatementFiles>* files = nullptr) {
  auto found = statementFilesIn(folder, "return_statement");
  auto back = found ? headOf(found->text) : std::nullopt;
  if (!back || back->channel != channel.name) return std::nullopt;
  if (auto own = statementFilesIn(folder, "statement"))
    if (auto head = headOf(own->text); !head || head->sequence >= back->sequence) return std::nullopt;
  if (files) *files = found;
  return back;
}

// Whether devices can be sent back from the release in `folder` to `previous` (null: the builtin
// bundle, which devices always take): a release without a statement needs none back, one with a
// statement needs the publisher's return statement to exactly that release. Without it, sending
// devices back would only have those that require statements refuse the older one.
bool canSendBack(const Channel& channel, const fs::path& folder, const StoredRelease* previous) {
  if (!previous) return true;
  std::error_code ec;
  if (!fs::is_regular_file(folder / "statement.json", ec)) return true;
  auto back = usableReturnIn(channel, folder);
  return back && back->version == previous->version;
}

// A device leaving `running` for the release it replaced gets the publisher's return statement
// of `running` in place of the older release's own statement, when it ranks higher: that is the one
// a device which took `running` accepts. Never to a device that does not run `running`, which would
// then rank the return above `running` itself.
void passReturnStatement(Channel& channel, const StoredRelease& running) {
  if (!channel.release || !channel.release->contains("version") || !(*channel.release)["version"].is_string()) return;
  const std::string offered = (*channel.release)["version"];
  if (offered == running.version) return;
  std::optional<StatementFiles> files;
  auto back = usableReturnIn(channel, channel.folder / running.folder, &files);
  if (!back || back->version != offered) return;
  if (channel.release->contains("statement") && (*channel.release)["statement"].is_string())
    if (auto own = headOf((*channel.release)["statement"].get<std::string>()); own && own->sequence >= back->sequence) return;
  (*channel.release)["statement"] = files->text;
  (*channel.release)["statement_signature"] = files->signature;
}

void applySettings(Channel& channel, const Json& settings) {
  channel.isPublic = settings.value("public", channel.isPublic);
  channel.allowSelfSet = settings.value("allow_self_set", channel.allowSelfSet);
  if (settings.contains("devices") && settings["devices"].is_array()) {
    channel.devices.clear();
    for (const auto& device : settings["devices"])
      if (device.is_string()) channel.devices.push_back(device.get<std::string>());
  }
}

}  // namespace

int64_t rolloutBucket(const std::string& version, const std::string& deviceId) {
  const std::string key = version + "\n" + deviceId;
  const auto digest = crypto::sha256(key.data(), key.size());
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<size_t>(i)];
  return static_cast<int64_t>(value % 10000);
}

HaltRule haltRuleOf(const Json& settings) {
  HaltRule rule;
  if (!settings.is_object()) return rule;
  if (settings.contains("halt_failure_rate") && settings["halt_failure_rate"].is_number())
    rule.failureRate = settings["halt_failure_rate"].get<double>() / 100.0;
  if (settings.contains("halt_min_devices") && settings["halt_min_devices"].is_number_integer())
    rule.minDevices = settings["halt_min_devices"].get<int64_t>();
  rule.revokeOnHalt = settings.value("revoke_on_halt", false);
  return rule;
}

void overlayStore(Catalog& catalog, const ReleaseSnapshot& snapshot, const fs::path& root) {
  int nextId = 1;
  for (const auto& channel : catalog.channels) nextId = std::max(nextId, channel.id + 1);
  for (const auto& [name, settings] : snapshot.channels) {
    auto it = std::find_if(catalog.channels.begin(), catalog.channels.end(),
                           [&](const Channel& c) { return c.name == name; });
    if (settings.value("deleted", false)) {
      if (it != catalog.channels.end()) catalog.channels.erase(it);
      continue;
    }
    if (it == catalog.channels.end()) {
      Channel channel;
      channel.id = nextId++;
      channel.name = name;
      channel.folder = root / name;
      catalog.channels.push_back(std::move(channel));
      it = std::prev(catalog.channels.end());
    }
    applySettings(*it, settings);
  }
  for (auto& channel : catalog.channels) {
    auto current = snapshot.current.find(channel.name);
    // A current release the import recorded is the files' word, which the catalog holds already.
    if (current != snapshot.current.end() && !current->second.imported) offer(channel, snapshot, current->second.version, &catalog.sources);
  }
  if (snapshot.defaultChannel && catalog.find(*snapshot.defaultChannel)) catalog.defaultChannel = *snapshot.defaultChannel;
}

void chooseForDevice(Catalog& catalog, const ReleaseSnapshot& snapshot, const std::string& deviceId,
                     const std::string& versionName) {
  for (auto& channel : catalog.channels) {
    auto found = snapshot.current.find(channel.name);
    if (found == snapshot.current.end() || found->second.imported) continue;
    const ChannelCurrent& current = found->second;
    auto settings = snapshot.channels.find(channel.name);
    const HaltRule rule = haltRuleOf(settings == snapshot.channels.end() ? Json() : settings->second);
    const StoredRelease* running = snapshot.release(channel.name, versionName);
    const StoredRelease* previous = snapshot.previousGood(channel.name, current.version);
    const StoredRelease* halted = current.state == "halted" ? snapshot.release(channel.name, current.version) : nullptr;
    const bool runsRevoked = running && running->state == "revoked";
    const bool haltedAway = halted && rule.revokeOnHalt && canSendBack(channel, channel.folder / halted->folder, previous);
    if (versionName == current.version && !haltedAway) continue;  // up to date, whatever the rollout says now
    const bool inRollout = current.state == "complete" ||
                           (current.state == "active" && rolloutBucket(current.version, deviceId) < current.rolloutBasisPoints);
    if (!inRollout || haltedAway) {
      if (previous) {
        offer(channel, snapshot, previous->version);
      } else if (runsRevoked || (haltedAway && versionName == current.version)) {
        offer(channel, snapshot, "builtin");
      } else {
        offerNothingNew(channel, versionName);
      }
    }
    if (running) passReturnStatement(channel, *running);
  }
}

int watchRollouts(ReleaseStore& store, const ReleaseSnapshot& snapshot, const Json& events, int64_t now) {
  std::set<std::string> spoken;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    for (const char* key : {"version_name", "old_version_name"})
      if (event.contains(key) && event[key].is_string()) spoken.insert(event[key].get<std::string>());
  }
  int halted = 0;
  for (const auto& [name, current] : snapshot.current) {
    if (current.state != "active" || !spoken.count(current.version)) continue;
    auto settings = snapshot.channels.find(name);
    const HaltRule rule = haltRuleOf(settings == snapshot.channels.end() ? Json() : settings->second);
    const FailureFigures figures = store.failureFigures(current.version, current.startedAt);
    if (figures.installed < rule.minDevices || figures.installed == 0) continue;
    const double rate = static_cast<double>(figures.failed) / static_cast<double>(figures.installed);
    if (rate <= rule.failureRate) continue;
    const Json record{{"at", now},
                      {"installed", figures.installed},
                      {"failed", figures.failed},
                      {"failure_rate", rate * 100.0},
                      {"threshold", rule.failureRate * 100.0},
                      {"min_devices", rule.minDevices},
                      {"rollout", current.rolloutBasisPoints / 100.0}};
    if (store.halt(name, current.version, record, now) == StoreOutcome::Done) ++halted;
  }
  return halted;
}

}  // namespace lumorel::server
