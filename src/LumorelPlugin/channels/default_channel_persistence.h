#pragma once
// Keeps the channel a device chose across restarts, optionally forgets it after a reinstall or a
// native-build change, and restores it exactly after a preview session borrowed the device.
//
// User defaults are backed up and restored with the app, so on their own they cannot tell a reinstall
// from a normal start. Three small files in Application Support carry what they cannot: the state
// file (the durable copy of the override), the preview snapshot (the override before a preview) and
// the install marker (an empty file whose absence, while the defaults say it was created, reveals a
// reinstall). Every file is written through a temporary file, fsync, rename and a folder fsync.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/defaults_store.h"
#include "platform/file_system.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class Logger;
}  // namespace lumorel

namespace lumorel::plugin {

inline constexpr const char* kDefaultChannelStateFile = "Lumorel.defaultChannelState";
inline constexpr const char* kDefaultChannelSnapshotFile = "Lumorel.defaultChannelPreviewSnapshot";
inline constexpr const char* kDefaultChannelInstallMarkerFile = "Lumorel.defaultChannelInstallMarker";
inline constexpr const char* kDefaultChannelDefaultsKey = "Lumorel.defaultChannel";
inline constexpr const char* kDefaultChannelInstallMarkerDefaultsKey = "Lumorel.defaultChannelInstallMarkerCreated";
inline constexpr const char* kPreviewPreviousDefaultChannelKey = "Lumorel.previewPreviousDefaultChannel";
inline constexpr const char* kPreviewPreviousDefaultChannelWasSetKey = "Lumorel.previewPreviousDefaultChannelWasSet";

class DefaultChannelPersistence {
 public:
  struct Dependencies {
    FileSystem* files = nullptr;
    DefaultsStore* defaults = nullptr;
    Logger* logger = nullptr;
    // Hands the channel the start-up decision chose to the engine (OveloUpdater::setDefaultChannel).
    std::function<void(std::string channel)> setEngineDefaultChannel;
    // Absent: no location for the files (every operation then takes its no-location branch).
    std::optional<std::filesystem::path> directory;
    bool persistOnReinstall = true;
    bool resetWhenUpdate = true;
    std::string configuredDefault;  // the configuration's "defaultChannel", "" when unset
  };

  explicit DefaultChannelPersistence(Dependencies deps);

  // The start-up decision: clears the override after a reinstall or native-build change when
  // persistence across reinstalls is off, restores a pending preview snapshot, and sets the engine's
  // defaultChannel from the state file, the defaults or the configuration.
  void applyAtStartup(bool nativeBuildChanged, bool previewActive);

  bool persistDefaultChannelState();
  std::optional<std::string> readPersistedDefaultChannel();
  bool clearPersistedDefaultChannel();
  bool writePreviewSnapshot(const std::optional<std::string>& channel);
  bool hasPendingPreviewSnapshot();
  bool restoreDefaultChannelFromPreviewSnapshot();
  bool isReinstallDetected() const;
  void prepareInstallMarker();
  void invalidateInstallMarker();

  // Set for this run when a required clean-up failed at start-up.
  bool cleanupMustRetry() const { return cleanupMustRetry_.load(); }

  // What reading the state file found.
  struct StateRead {
    bool exists = false;
    bool readable = false;
    std::optional<std::string> channel;  // the override when readable; absent = none
  };
  // What reading the snapshot found.
  enum class SnapshotKind { missing, cleared, value, unreadable };
  struct SnapshotRead {
    SnapshotKind kind = SnapshotKind::missing;
    std::optional<std::string> channel;  // for value: absent = no override before the preview
  };
  // The snapshot's bytes for a pending value (tag 1, or tag 2 and the text).
  static std::string snapshotBytes(const std::optional<std::string>& channel);
  static SnapshotRead decodeSnapshot(const std::string& bytes);

 private:
  std::optional<std::filesystem::path> location(const char* name) const;
  // Writes the file unless it exists and the write is not forced; a missing folder is created.
  Status protectedWrite(const std::filesystem::path& file, const std::string& bytes, bool force);
  StateRead readState() LUMOREL_REQUIRES(stateMutex_);
  SnapshotRead readSnapshot() LUMOREL_REQUIRES(stateMutex_);
  Status writeSnapshotLocked(const std::optional<std::string>& channel) LUMOREL_REQUIRES(stateMutex_);
  bool commitRestore(const std::optional<std::string>& value);
  void applyRestored(const std::optional<std::string>& value);
  void storeOverride(const std::optional<std::string>& channel);

  Dependencies deps_;
  // defaultChannelStateLock: every read and write of the state file and of the snapshot.
  Mutex stateMutex_;
  std::atomic<bool> cleanupMustRetry_{false};
};

}  // namespace lumorel::plugin
