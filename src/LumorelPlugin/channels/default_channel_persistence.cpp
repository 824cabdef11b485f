#include "LumorelPlugin/channels/default_channel_persistence.h"

#include "LumorelPlugin/bundle/archive_extraction_paths.h"
#include "LumorelPlugin/diagnostics/logger.h"

namespace lumorel::plugin {

namespace fs = std::filesystem;

namespace {
// First byte of the snapshot file. The values live on disk, so renumbering them would misread
// snapshots already written. "Cleared" means nothing is left to restore, while "no channel" is a
// pending restore to having no override.
constexpr char kSnapshotCleared = 0;
constexpr char kSnapshotNoChannel = 1;
constexpr char kSnapshotChannel = 2;
}  // namespace

DefaultChannelPersistence::DefaultChannelPersistence(Dependencies deps) : deps_(std::move(deps)) {}

// Builds the path without touching the disk, so a value does not mean the file exists. The outcome
// depends on the directory alone: if one name has a location, they all do.
std::optional<fs::path> DefaultChannelPersistence::location(const char* name) const {
  if (!deps_.directory) return std::nullopt;
  return *deps_.directory / name;
}

Status DefaultChannelPersistence::protectedWrite(const fs::path& file, const std::string& bytes, bool force) {
  if (!force && deps_.files->exists(file)) return Status::success();
  if (Status made = deps_.files->createDirectories(file.parent_path()); !made.ok()) return made;
  // This platform has no backup flag on files: what a backup would restore is decided by which
  // folders the backup takes, and the install marker's test only needs the file to be absent there.
  return deps_.files->writeAtomically(file, bytes);
}

// Removes the key instead of storing an empty text, because applyAtStartup would hand a stored ""
// to the engine instead of the configured channel.
void DefaultChannelPersistence::storeOverride(const std::optional<std::string>& channel) {
  if (channel) {
    deps_.defaults->setString(kDefaultChannelDefaultsKey, *channel);
  } else {
    deps_.defaults->remove(kDefaultChannelDefaultsKey);
  }
  deps_.defaults->synchronize();
}

// "beta" becomes five bytes, tag 2 and four letters; no channel becomes the single byte 1. An
// empty text gives a lone tag 2 and so stays distinct from no channel.
std::string DefaultChannelPersistence::snapshotBytes(const std::optional<std::string>& channel) {
  if (!channel) return std::string(1, kSnapshotNoChannel);
  return std::string(1, kSnapshotChannel) + *channel;
}

// Strict on purpose of the format: tags 0 and 1 must stand alone, so byte 1 followed by text is
// unreadable. An empty file is unreadable too, not missing.
DefaultChannelPersistence::SnapshotRead DefaultChannelPersistence::decodeSnapshot(const std::string& bytes) {
  if (bytes.empty()) return {SnapshotKind::unreadable, std::nullopt};
  const std::string rest = bytes.substr(1);
  switch (bytes[0]) {
    case kSnapshotCleared:
      return {rest.empty() ? SnapshotKind::cleared : SnapshotKind::unreadable, std::nullopt};
    case kSnapshotNoChannel:
      return {rest.empty() ? SnapshotKind::value : SnapshotKind::unreadable, std::nullopt};
    case kSnapshotChannel:
      if (!isValidUtf8(rest)) return {SnapshotKind::unreadable, std::nullopt};
      return {SnapshotKind::value, rest};
    default:
      return {SnapshotKind::unreadable, std::nullopt};
  }
}

DefaultChannelPersistence::StateRead DefaultChannelPersistence::readState() {
  StateRead read;
  auto file = location(kDefaultChannelStateFile);
  if (!file || !deps_.files->exists(*file)) return read;
  read.exists = true;
  auto bytes = deps_.files->readWhole(*file);
  if (!bytes) {
    deps_.logger->warn("Cannot read persisted default channel state: " + bytes.status().message());
    return read;
  }
  if (!isValidUtf8(*bytes)) {
    deps_.logger->warn("Cannot decode persisted default channel state");
    return read;
  }
  read.readable = true;
  if (!bytes->empty()) read.channel = *bytes;
  return read;
}

DefaultChannelPersistence::SnapshotRead DefaultChannelPersistence::readSnapshot() {
  auto file = location(kDefaultChannelSnapshotFile);
  if (!file || !deps_.files->exists(*file)) return {};
  auto bytes = deps_.files->readWhole(*file);
  if (!bytes) {
    deps_.logger->warn("Cannot read default channel preview snapshot: " + bytes.status().message());
    return {SnapshotKind::unreadable, std::nullopt};
  }
  return decodeSnapshot(*bytes);
}

Status DefaultChannelPersistence::writeSnapshotLocked(const std::optional<std::string>& channel) {
  return protectedWrite(*location(kDefaultChannelSnapshotFile), snapshotBytes(channel), true);
}

bool DefaultChannelPersistence::persistDefaultChannelState() {
  auto file = location(kDefaultChannelStateFile);
  if (!file) {
    deps_.logger->warn("Cannot locate default channel state file");
    return false;
  }
  MutexLock lock(stateMutex_);
  const std::string value = deps_.defaults->string(kDefaultChannelDefaultsKey).value_or("");
  const Status written = protectedWrite(*file, value, true);
  if (written.ok()) return true;
  // A stale file would outrank the defaults at the next start; without one the defaults rule.
  if (deps_.files->exists(*file) && !deps_.files->removeAll(*file).ok()) {
    deps_.logger->warn("Cannot persist or invalidate default channel state: " + written.message());
    return false;
  }
  deps_.logger->warn("Cannot persist default channel state; falling back to UserDefaults: " + written.message());
  return true;
}

// With "beta" in the defaults and an empty state file the result is absent, because the readable
// file wins. An unreadable file yields the defaults value if persistence across reinstalls is on,
// and nothing otherwise, as the defaults may come from a backup.
std::optional<std::string> DefaultChannelPersistence::readPersistedDefaultChannel() {
  auto stored = deps_.defaults->string(kDefaultChannelDefaultsKey);
  if (!location(kDefaultChannelStateFile)) return stored;
  StateRead read;
  {
    MutexLock lock(stateMutex_);
    read = readState();
  }
  if (read.exists && read.readable) return read.channel;
  if (read.exists && !deps_.persistOnReinstall) return std::nullopt;
  return stored;
}

bool DefaultChannelPersistence::clearPersistedDefaultChannel() {
  auto state = location(kDefaultChannelStateFile);
  auto snapshot = location(kDefaultChannelSnapshotFile);
  if (!state || !snapshot) return false;
  MutexLock lock(stateMutex_);
  Status written = protectedWrite(*state, "", true);
  if (written.ok()) written = protectedWrite(*snapshot, std::string(1, kSnapshotCleared), true);
  if (!written.ok()) {
    deps_.logger->warn("Cannot persist cleared default channel state: " + written.message());
    return false;
  }
  deps_.defaults->remove(kDefaultChannelDefaultsKey);
  deps_.defaults->remove(kPreviewPreviousDefaultChannelKey);
  deps_.defaults->remove(kPreviewPreviousDefaultChannelWasSetKey);
  deps_.defaults->synchronize();
  return true;
}

bool DefaultChannelPersistence::writePreviewSnapshot(const std::optional<std::string>& channel) {
  if (!location(kDefaultChannelSnapshotFile)) return false;
  MutexLock lock(stateMutex_);
  const Status written = writeSnapshotLocked(channel);
  if (written.ok()) return true;
  deps_.logger->warn("Cannot persist default channel preview snapshot: " + written.message());
  return false;
}

bool DefaultChannelPersistence::hasPendingPreviewSnapshot() {
  if (!location(kDefaultChannelSnapshotFile)) return false;
  MutexLock lock(stateMutex_);
  const SnapshotKind kind = readSnapshot().kind;
  // Unreadable counts as pending, so start-up attempts the restore and logs why it cannot finish.
  return kind == SnapshotKind::value || kind == SnapshotKind::unreadable;
}

bool DefaultChannelPersistence::restoreDefaultChannelFromPreviewSnapshot() {
  if (cleanupMustRetry_.load()) {
    deps_.logger->warn("Skipping default channel preview restore until cleanup retries");
    return false;
  }
  if (!location(kDefaultChannelStateFile) || !location(kDefaultChannelSnapshotFile)) return false;
  SnapshotRead snapshot;
  {
    MutexLock lock(stateMutex_);
    snapshot = readSnapshot();
    if (snapshot.kind == SnapshotKind::missing) {
      // An older version kept the pre-preview channel in user defaults.
      std::optional<std::string> previous;
      if (deps_.defaults->boolean(kPreviewPreviousDefaultChannelWasSetKey) == std::optional<bool>(true)) {
        previous = deps_.defaults->string(kPreviewPreviousDefaultChannelKey);
      }
      if (Status written = writeSnapshotLocked(previous); !written.ok()) {
        deps_.logger->warn("Cannot migrate default channel preview snapshot: " + written.message());
        return false;
      }
      snapshot = {SnapshotKind::value, previous};
    }
  }
  switch (snapshot.kind) {
    case SnapshotKind::unreadable:
      deps_.logger->warn("Cannot restore default channel from an unreadable preview snapshot");
      return false;
    case SnapshotKind::cleared:
      return true;
    default:
      return commitRestore(snapshot.channel);
  }
}

bool DefaultChannelPersistence::commitRestore(const std::optional<std::string>& value) {
  bool committed = false;
  Status written = Status::success();
  {
    MutexLock lock(stateMutex_);
    written = protectedWrite(*location(kDefaultChannelStateFile), value.value_or(""), true);
    if (written.ok())
      written = protectedWrite(*location(kDefaultChannelSnapshotFile), std::string(1, kSnapshotCleared), true);
    if (written.ok()) {
      committed = true;
    } else {
      // The failure may have come after the content reached the disk (the folder's sync, say).
      const StateRead state = readState();
      const SnapshotRead snapshot = readSnapshot();
      if (state.exists && state.readable && state.channel == value && snapshot.kind == SnapshotKind::cleared) {
        deps_.logger->warn("Default channel preview restore committed before metadata update failed");
        committed = true;
      }
    }
  }
  if (!committed) deps_.logger->warn("Cannot durably restore default channel after preview: " + written.message());
  applyRestored(value);
  return committed;
}

void DefaultChannelPersistence::applyRestored(const std::optional<std::string>& value) {
  storeOverride(value);
  deps_.setEngineDefaultChannel(value.value_or(deps_.configuredDefault));
  deps_.logger->info(value ? "Restored defaultChannel after preview" : "Restored defaultChannel after preview to config value");
}

// A first install has neither flag nor marker, so it does not count as a reinstall.
bool DefaultChannelPersistence::isReinstallDetected() const {
  auto marker = location(kDefaultChannelInstallMarkerFile);
  if (!marker) return false;
  return deps_.defaults->boolean(kDefaultChannelInstallMarkerDefaultsKey) == std::optional<bool>(true) &&
         !deps_.files->exists(*marker);
}

void DefaultChannelPersistence::prepareInstallMarker() {
  auto marker = location(kDefaultChannelInstallMarkerFile);
  if (!marker) return;
  const Status written = protectedWrite(*marker, "", false);
  if (written.ok()) {
    if (deps_.defaults->boolean(kDefaultChannelInstallMarkerDefaultsKey) != std::optional<bool>(true)) {
      deps_.defaults->setBool(kDefaultChannelInstallMarkerDefaultsKey, true);
      deps_.defaults->synchronize();
    }
    return;
  }
  (void)deps_.files->removeAll(*marker);
  deps_.defaults->setBool(kDefaultChannelInstallMarkerDefaultsKey, false);
  deps_.defaults->synchronize();
  deps_.logger->warn("Cannot prepare default channel install marker: " + written.message());
}

void DefaultChannelPersistence::invalidateInstallMarker() {
  auto marker = location(kDefaultChannelInstallMarkerFile);
  if (!marker) return;
  if (Status removed = deps_.files->removeAll(*marker); !removed.ok()) {
    deps_.logger->warn("Cannot invalidate default channel install marker for cleanup retry: " + removed.message());
  }
}

void DefaultChannelPersistence::applyAtStartup(bool nativeBuildChanged, bool previewActive) {
  // A kill during one of the atomic writes leaves its temporary beside the file; nothing else writes
  // these files yet, so the leftovers of earlier runs can go before they pile up.
  if (deps_.directory) {
    deps_.files->removeInterruptedWrites(*deps_.directory, [](std::string_view target) {
      return target == kDefaultChannelStateFile || target == kDefaultChannelSnapshotFile ||
             target == kDefaultChannelInstallMarkerFile;
    });
  }
  if (!deps_.persistOnReinstall) {
    if ((nativeBuildChanged && deps_.resetWhenUpdate) || isReinstallDetected()) {
      if (clearPersistedDefaultChannel()) {
        deps_.logger->info("Cleared persisted defaultChannel because reinstall persistence is disabled");
        prepareInstallMarker();
      } else {
        deps_.logger->warn("Cannot durably clear persisted defaultChannel");
        cleanupMustRetry_ = true;
        invalidateInstallMarker();
      }
    } else {
      prepareInstallMarker();
    }
  }
  if (!previewActive && !cleanupMustRetry_.load() && hasPendingPreviewSnapshot()) {
    if (!restoreDefaultChannelFromPreviewSnapshot()) deps_.logger->warn("Default channel preview restore remains pending");
  }

  const std::string& configured = deps_.configuredDefault;
  const auto stored = deps_.defaults->string(kDefaultChannelDefaultsKey);
  const bool hasLocation = location(kDefaultChannelStateFile).has_value();
  StateRead state;
  if (hasLocation) {
    MutexLock lock(stateMutex_);
    state = readState();
  }
  const auto& setEngineChannel = deps_.setEngineDefaultChannel;
  if (cleanupMustRetry_.load()) {
    setEngineChannel(configured);
    deps_.logger->warn("Using configured defaultChannel until persisted cleanup can retry");
    return;
  }
  if (state.exists && state.readable) {
    storeOverride(state.channel);
    setEngineChannel(state.channel.value_or(configured));
    deps_.logger->info("Loaded persisted defaultChannel from local state");
  } else if (state.exists && !deps_.persistOnReinstall) {
    setEngineChannel(configured);
    deps_.logger->warn("Ignoring unreadable persisted defaultChannel while reinstall persistence is disabled");
  } else if (stored) {
    setEngineChannel(*stored);
    deps_.logger->info("Loaded persisted defaultChannel from setChannel()");
  } else {
    setEngineChannel(configured);
  }
  if (!hasLocation || !state.exists || (!state.readable && deps_.persistOnReinstall)) persistDefaultChannelState();
}

}  // namespace lumorel::plugin
