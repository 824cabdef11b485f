#pragma once
// The live-update engine as the plug-in and the other subsystems see it. A thin facade: records and
// pointers live in BundleRegistry, the pending-delete list in PendingDeletes, deletion and the start-up
// clean-up passes in BundleStorage, confirmation in BundleConfirmation; shared services (logger,
// statistics, event call-back) in EngineEnvironment.
//
// Every operation may be called from any thread unless noted. Call-backs and the logger are set by
// the plug-in at load, before background work starts.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/bundle_layout.h"
#include "LumorelPlugin/bundle/bundle_pointers.h"
#include "LumorelPlugin/bundle/bundle_status.h"
#include "LumorelPlugin/bundle/bundle_storage.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "LumorelPlugin/channels/channel_results.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/service/app_version.h"
#include "LumorelPlugin/service/engine_fields.h"
#include "LumorelPlugin/service/manifest_entry.h"
#include "LumorelPlugin/service/stats_reporter.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class BundleRegistry;
class PendingDeletes;
class BundleStorage;
class BundleConfirmation;
class CryptoCipher;
class ServiceSession;
class UpdateCheck;
class ArchiveExtraction;
class ArchiveDownload;
class StatsQueue;
class ChannelClient;
class ManifestDownload;
class CachePopulation;
class ReleaseStatementGate;
class RemoteBlock;
struct ManifestFileCounts;

class OveloUpdater {
 public:
  // Download progress: bundle id, percent, whether every percentage (not only multiples of ten) is
  // reported, and the bundle record when known.
  using NotifyDownload =
      std::function<void(const std::string& id, int percent, bool ignoreMultipleOfTen, const std::optional<BundleInfo>& bundle)>;
  using NotifyListeners = EngineEnvironment::NotifyListeners;

  static constexpr std::string_view DEFAULT_FOLDER = "";
  static constexpr std::string_view bundleDirectory = BundleLayout::kBundleDirectory;
  static constexpr std::string_view INFO_SUFFIX = "_info";
  static constexpr std::string_view FALLBACK_VERSION = "pastVersion";
  static constexpr std::string_view NEXT_VERSION = "nextVersion";
  static constexpr std::string_view PREVIEW_FALLBACK_VERSION = "previewFallbackVersion";
  static constexpr std::string_view PENDING_DELETE_IDS = "pendingDeleteIds";
  static constexpr std::string_view TEMP_UNZIP_PREFIX = BundleLayout::kTempUnzipPrefix;
  static constexpr std::string_view CAP_SERVER_PATH = "serverBasePath";
  static constexpr double deletePaceSeconds = 0.075;

  // platform.defaults, files, clock, dispatcher and container must be set; host and package may be
  // null (headless use). `remoteBlock` is the block of the process that every engine of it shares;
  // without one the engine keeps a block of its own.
  explicit OveloUpdater(const Platform& platform, std::shared_ptr<RemoteBlock> remoteBlock = nullptr);
  ~OveloUpdater();
  OveloUpdater(const OveloUpdater&) = delete;
  OveloUpdater& operator=(const OveloUpdater&) = delete;

  // ---- settings ----------------------------------------------------------------------------
  // A copy of every setting taken under the lock; worker threads read through this.
  EngineSettings settings() const;
  // Applies several changes at once, so no reader sees half of them.
  void updateSettings(const std::function<void(EngineSettings&)>& change);
  void setCustomId(std::string customId);
  void setStatsUrl(std::string statsUrl);
  void setChannelUrl(std::string channelUrl);
  // The channel this device asks the service for ("" = none).
  void setDefaultChannel(std::string channel);
  void setAppId(std::string appId);
  void setPluginVersion(std::string pluginVersion);
  // The platform name sent to the service ("linux" unless the configuration names another).
  void setReportedPlatform(std::string platform);
  void setTimeout(double seconds);
  void setPreviewSession(bool active);
  // Runs before each download request (the plug-in makes downloads wait for the start-up clean-up).
  void setBeforeDownload(std::function<void()> hook);
  void beforeDownload() const;
  // Receives download progress on the main queue; null drops it.
  void setNotifyDownload(NotifyDownload notify);

  // The native application version: the version name of the builtin bundle.
  void setVersionBuild(std::string version);
  std::string versionBuild() const;
  void setNotifyListeners(NotifyListeners notify);
  void notifyListeners(const std::string& event, const Json& payload) const;
  void setLogger(std::shared_ptr<Logger> logger);
  std::shared_ptr<Logger> logger() const;
  void setStatsReporter(std::shared_ptr<StatsReporter> reporter);
  void sendStats(const std::string& action, const std::optional<std::string>& versionName = std::nullopt,
                 const std::optional<std::string>& oldVersionName = std::nullopt,
                 const std::optional<StatsMetadata>& metadata = std::nullopt, std::function<void()> onSent = nullptr);
  // The statistics queue's restore at start-up and its save (forced: also once stopped).
  void loadPendingStats();
  void persistStats(bool force);
  // The queue itself; null without an HTTP client.
  StatsQueue* statsQueue() const { return statsQueue_.get(); }
  // Stops statistics for good; runs when the plug-in is destroyed. Idempotent.
  void shutdown();

  // ---- locations ----------------------------------------------------------------------------
  const std::filesystem::path& libraryDir() const;
  const std::filesystem::path& cacheFolder() const;
  const std::filesystem::path& documentsDir() const;
  // Absent for an id that is not a bundle id.
  std::optional<std::filesystem::path> getBundleDirectory(const std::string& id) const;
  // Where every file of the engine lives (bundle folders, download working files, the file cache).
  const BundleLayout& layout() const;

  // ---- records and pointers -----------------------------------------------------------------
  BundleInfo getBundleInfo(const std::optional<std::string>& id) const;
  bool saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& bundle);
  bool setBundleStatus(const std::string& id, BundleStatus status);
  std::optional<BundleInfo> getBundleInfoByVersionName(const std::string& version) const;
  std::vector<BundleInfo> list(bool raw = false) const;
  BundleInfo getCurrentBundle() const;
  std::string getCurrentBundleId() const;
  bool isUsingBuiltin() const;
  bool bundleExists(const std::string& id) const;
  bool hasBundleInfo(const std::string& id) const;
  bool setCurrentBundle(const std::string& path);
  bool set(const std::string& id);
  bool set(const BundleInfo& bundle);
  bool switchCurrentBundle(const BundleInfo& bundle);
  bool trySetCurrentBundle(const BundleInfo& bundle);
  void sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName);
  bool reset(bool isInternal = false);
  bool clearToBuiltin();
  void sendResetStats(const std::string& oldVersionName);
  void autoReset();
  void setSuccess(const BundleInfo& bundle, bool autoDeletePrevious);
  void setError(const BundleInfo& bundle);
  BundleInfo getFallbackBundle() const;
  void setFallbackBundle(const std::optional<BundleInfo>& fallback);
  // The "unknown" record (status ERROR) when no next bundle is set.
  BundleInfo getNextBundle() const;
  bool setNextBundle(const std::optional<std::string>& next);
  std::optional<BundleInfo> getPreviewFallbackBundle();
  bool setPreviewFallbackBundle(const std::optional<std::string>& fallback);
  BundlePointers captureBundlePointers() const;
  bool restoreBundlePointers(const BundlePointers& pointers);

  // ---- deletion and clean-up ----------------------------------------------------------------
  // delete(id:removeInfo:). Serialised by the engine's delete lock.
  bool deleteBundle(const std::string& id, bool removeInfo = true);
  std::set<std::string> pendingDeleteIds() const;
  bool addPendingDelete(const std::string& id);
  bool removePendingDelete(const std::string& id);
  // Sleeps deletePaceSeconds (through the injectable pause) between deletes of a sequence.
  void paceDelete() const;
  // The durable deletes and the start-up clean-up passes.
  BundleStorage& storage() const { return *storage_; }

  // ---- keys, service, installation ---------------------------------------------------------
  // An empty key clears publicKey and cachedKeyId; a key that does not load leaves both unchanged and
  // returns the configuration error that stops the plug-in from starting.
  std::optional<std::string> setPublicKey(const std::string& key);
  std::optional<std::string> getKeyId() const { return settings().cachedKeyId; }
  // The service's announced checksum unwrapped with the public key. Throws CustomError(cannotDecode).
  std::string decryptChecksum(const std::string& checksum) const;
  // Release statements: whether they are checked ("off", "verify" when present, "required") and the
  // public keys that may sign them (the configured publicKey among them). Returns start-up warnings.
  std::vector<std::string> configureReleaseStatements(const std::optional<std::string>& mode,
                                                      const std::vector<std::string>& extraKeys);
  // Success when the answer's release may be taken as far as its statement goes; otherwise the
  // reason, already logged and reported as "statement_fail". The builtin answer needs none. The
  // automatic cycle asks before it looks for a stored copy of the version; downloadRelease asks again
  // for every other way in (an equal sequence passes again).
  Status admitReleaseStatement(const AppVersion& latest);
  // Logs the checksum's algorithm under the label (debug), and an error for deprecated or unknown ones.
  void logChecksumInfo(const std::string& label, const std::string& hexChecksum) const;
  // The update check (needs platform.http). Never throws.
  AppVersion getLatest(const std::string& url, const std::optional<std::string>& channel = std::nullopt,
                       const std::optional<std::string>& appIdOverride = std::nullopt);
  // The channel endpoint and the device's override (need platform.http, else std::logic_error).
  // Blocking; background queues only.
  SetChannel setChannel(const std::string& channel, const std::string& defaultChannelKey, bool allowSetDefaultChannel,
                        const std::string& configDefaultChannel);
  SetChannel unsetChannel(const std::string& defaultChannelKey, const std::string& configDefaultChannel);
  GetChannel getChannel(const std::string& defaultChannelKey);
  ListChannels listChannels();
  void syncDefaultChannel(const std::optional<std::string>& channel, const std::optional<std::string>& defaultChannelKey);
  // Reads or creates the device id (needs platform.keychain) and stores it in the settings.
  // `log` takes the keychain's refusal line; the plug-in passes its logger, which the engine gets only
  // later in the load (without one the engine's own is used).
  std::string loadDeviceId(Logger* log = nullptr);
  // Unpacks a complete archive into the bundle folder of `id` (needs platform.zipReader), progress 75–81.
  void unzip(const std::string& id, const std::filesystem::path& archive, bool notify = true);
  // The full-archive download (needs platform.http and platform.zipReader). Blocking; throws
  // DownloadError, CustomError, ZipError or std::runtime_error, after storing the ERROR record.
  BundleInfo download(const std::string& url, const std::string& version, const std::string& sessionKey,
                      const std::optional<std::string>& link = std::nullopt,
                      const std::optional<std::string>& comment = std::nullopt);
  // The one way a full-archive bundle is accepted (JavaScript download, the automatic cycle and the
  // shell's install all use it): download, then verifyChecksum against `checksum` before anything is
  // unpacked. A refused archive is removed with its record. Throws ChecksumRefusal, CustomError
  // (cannotDecode for a checksum the key cannot unwrap) or what download throws.
  BundleInfo downloadVerified(const std::string& url, const std::string& version, const std::string& sessionKey,
                              const std::string& checksum,
                              const std::optional<std::string>& link = std::nullopt,
                              const std::optional<std::string>& comment = std::nullopt);
  // The acceptance rule, with its log lines and statistics: with a public key a checksum is required;
  // the announced checksum (unwrapped with the key) must equal the bundle's, hex compared without
  // regard to case; without a key and without a checksum there is nothing to compare. Throws
  // ChecksumRefusal or CustomError(cannotDecode); returns whether the checksums were compared.
  bool verifyChecksum(const std::string& versionName, const std::string& bundleChecksum,
                      const std::string& announced) const;
  // The manifest download: the bundle built file by file from the builtin bundle, the file cache and
  // per-file downloads (which need platform.http). Blocking; throws the first file's failure after
  // storing the ERROR record. `counts`, when given, receives how many files came from where.
  BundleInfo downloadManifest(const std::vector<ManifestEntry>& manifest, const std::string& version,
                              const std::string& sessionKey, const std::optional<std::string>& link = std::nullopt,
                              const std::optional<std::string>& comment = std::nullopt,
                              ManifestFileCounts* counts = nullptr);
  // What a release offers for one download: its archive and, when it has one, its manifest.
  struct ReleaseDownload {
    std::string url;
    std::string version;
    std::string sessionKey;
    std::string checksum;
    std::optional<std::vector<ManifestEntry>> manifest = std::nullopt;
    std::optional<std::string> manifestSignature = std::nullopt;
    std::optional<std::string> link = std::nullopt;
    std::optional<std::string> comment = std::nullopt;
    // The signed release statement of the answer, when it has one (see admitReleaseStatement).
    std::optional<std::string> statement = std::nullopt;
    std::optional<std::string> statementSignature = std::nullopt;
    // False for a preview, which a tester takes from a channel of its own choosing: the statement's
    // channel is then not held to the device's.
    bool onDeviceChannel = true;
  };
  // The one way a release is accepted (JavaScript download, the automatic cycle, the channel switch of
  // the developer menu, previews and the shell's install). Without a public key a non-empty manifest is
  // downloaded file by file. With one, the manifest is taken only when the release's manifest signature
  // binds it; a signed release made before releases carried that signature is taken as its archive
  // (downloadVerified), and a signature that does not verify is refused with ChecksumRefusal.
  BundleInfo downloadRelease(const ReleaseDownload& release, ManifestFileCounts* counts = nullptr);
  // The statement check of a release about to be taken; may drop a manifest its statement does not bind.
  Status admitStatementOf(ReleaseDownload& release);
  // The entries of the manifest that neither the builtin bundle nor the file cache holds.
  std::vector<ManifestEntry> getMissingBundleFiles(const std::vector<ManifestEntry>& manifest,
                                                   const std::string& sessionKey) const;
  // {"missing": [entry maps], "total": n, "missingCount": m, "reusableCount": n - m}.
  Json missingBundleFilesResult(const std::vector<ManifestEntry>& manifest, const std::string& sessionKey) const;
  // The service's answer to "/manifest_size" (needs platform.http); never throws.
  Json getBundleDownloadSize(const std::string& updateUrl, const std::string& version,
                             const std::vector<ManifestEntry>& manifest);
  // The delta-cache population that follows each archive installation runs in the background; the
  // bundles still waiting for theirs are written down, so that an unfinished one is taken up again
  // at the next start (resumeCachePopulation). After deferCachePopulation they are only written
  // down: for a program that installs and exits, leaving the work to the app's next start.
  void deferCachePopulation();
  void resumeCachePopulation();
  std::set<std::string> cachePopulationsWaiting() const;
  // Copies an installed bundle's files into the file cache (now, on the calling thread).
  void populateDeltaCache(const std::string& id,
                          const std::optional<std::vector<ManifestEntry>>& manifest = std::nullopt);
  // Hands a progress step to the download call-back on the main queue (directly when already there).
  void notifyDownload(const std::string& id, int percent, bool ignoreMultipleOfTen = false,
                      const std::optional<BundleInfo>& bundle = std::nullopt);

  // ---- test seams ---------------------------------------------------------------------------
  // Called between the durable steps of a delete and of setSuccess ("delete.marked", ...).
  void setFaultPoint(EngineEnvironment::FaultPoint hook);
  // Replaces the sleep between paced deletes (the second form for pauses that ignore cancellation).
  void setDeletePause(EngineEnvironment::Pause pause);
  void setDeletePause(std::function<void(double seconds)> pause);
  // Replaces the draw of new bundle ids for downloads.
  void setDownloadIdSource(std::function<std::string()> draw);

 private:
  // Runs a download; when it fails, only the newest failed record of that version is kept.
  template <typename Run>
  BundleInfo keepingOneFailure(const std::string& version, Run run);
  // withCurrentBundle false: nothing is read from the store (the statistics caller's path).
  EngineFields currentFields(bool withCurrentBundle = true) const;
  template <typename Value>
  void setSetting(Value EngineSettings::*field, Value value);
  NotifyDownload notifyDownloadHook() const;

  // Held only to copy or assign, never across a call.
  mutable Mutex settingsMutex_;
  EngineSettings settings_ LUMOREL_GUARDED_BY(settingsMutex_);
  std::function<void()> beforeDownload_ LUMOREL_GUARDED_BY(settingsMutex_);
  NotifyDownload notifyDownload_ LUMOREL_GUARDED_BY(settingsMutex_);

  std::shared_ptr<EngineEnvironment> env_;
  std::shared_ptr<BundleRegistry> registry_;
  std::shared_ptr<PendingDeletes> pending_;
  std::shared_ptr<BundleStorage> storage_;
  std::shared_ptr<BundleConfirmation> confirmation_;
  std::shared_ptr<StatsReporter> statsReporter_;
  std::shared_ptr<StatsQueue> statsQueue_;
  std::unique_ptr<CryptoCipher> cipher_;
  std::unique_ptr<ReleaseStatementGate> statements_;
  std::shared_ptr<RemoteBlock> remoteBlock_;
  std::unique_ptr<ServiceSession> session_;
  std::unique_ptr<UpdateCheck> updateCheck_;
  class ChannelSettingsAccess;
  std::unique_ptr<ChannelSettingsAccess> channelSettings_;
  std::unique_ptr<ChannelClient> channels_;
  std::unique_ptr<ArchiveExtraction> extraction_;
  std::unique_ptr<ArchiveDownload> download_;
  std::shared_ptr<ManifestDownload> manifest_;
  std::unique_ptr<CachePopulation> cachePopulation_;
  std::function<std::string()> drawDownloadId_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace lumorel
