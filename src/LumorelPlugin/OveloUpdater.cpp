/*
 * Builds the bundle, download, channel and statistics objects of the engine from what the platform
 * offers, joins them with callbacks and forwards public calls to them. Settings sit in one struct
 * under settingsMutex_; readers take a copy, and the collaborators ask for it through callbacks,
 * so a changed setting reaches objects built earlier. Parts that need an HTTP client or a ZIP
 * reader stay null without one, and the calls that depend on them throw std::logic_error or do
 * nothing. A release passes through downloadRelease: its statement is admitted, then its
 * manifest's signature is checked, and only then is the manifest or the archive fetched. shutdown
 * ends the statistics and is run by the destructor too.
 */
#include "LumorelPlugin/OveloUpdater.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "LumorelPlugin/bundle/archive_download.h"
#include "LumorelPlugin/bundle/archive_extraction.h"
#include "LumorelPlugin/bundle/bundle_confirmation.h"
#include "LumorelPlugin/bundle/bundle_registry.h"
#include "LumorelPlugin/crypto/release_statement_gate.h"
#include "LumorelPlugin/bundle/bundle_storage.h"
#include "LumorelPlugin/bundle/checksum_refusal.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_public_key.h"
#include "LumorelPlugin/crypto/manifest_binding.h"
#include "LumorelPlugin/bundle/pending_deletes.h"
#include "LumorelPlugin/channels/channel_client.h"
#include "LumorelPlugin/manifest/bundle_download_size.h"
#include "LumorelPlugin/manifest/cache_population.h"
#include "LumorelPlugin/manifest/manifest_download.h"
#include "LumorelPlugin/service/device_id_helper.h"
#include "LumorelPlugin/service/remote_block.h"
#include "LumorelPlugin/service/service_session.h"
#include "LumorelPlugin/service/update_check.h"
#include "LumorelPlugin/stats/stats_queue.h"

namespace lumorel {

namespace {
// Stands in for a missing progress hook, so notifyDownload_ always holds something callable and
// its callers need no null check.
void ignoreProgress(const std::string&, int, bool, const std::optional<BundleInfo>&) {}
}  // namespace

// The channel calls read the endpoint and the override from the settings snapshot and change the
// override through the setter, like every other writer.
class OveloUpdater::ChannelSettingsAccess final : public ChannelSettings {
 public:
  explicit ChannelSettingsAccess(OveloUpdater& engine) : engine_(engine) {}
  std::string channelUrl() const override { return engine_.settings().channelUrl; }
  std::string defaultChannel() const override { return engine_.settings().defaultChannel; }
  void setDefaultChannel(std::string channel) override { engine_.setDefaultChannel(std::move(channel)); }

 private:
  // A plain reference is enough: the engine owns this object through channelSettings_.
  OveloUpdater& engine_;
};

// Members are initialized in the order the class declares them, not in the order of this list, and
// each one here takes those before it: env_, registry_, pending_, storage_, confirmation_ must
// stay declared in that order. The container, the defaults store and the dispatcher are
// dereferenced without a check, so the platform must set them.
OveloUpdater::OveloUpdater(const Platform& platform, std::shared_ptr<RemoteBlock> remoteBlock)
    : env_(std::make_shared<EngineEnvironment>(platform)),
      registry_(std::make_shared<BundleRegistry>(env_, BundleLayout(*platform.container))),
      pending_(std::make_shared<PendingDeletes>(env_)),
      storage_(std::make_shared<BundleStorage>(env_, registry_, pending_)),
      confirmation_(std::make_shared<BundleConfirmation>(env_, registry_, pending_, storage_)) {
  notifyDownload_ = ignoreProgress;
  // Written without settingsMutex_ because nothing else can reach the engine yet. A package
  // without a build number leaves an empty versionCode.
  if (platform.package) settings_.versionCode = platform.package->buildNumber().value_or("");
  if (platform.host) settings_.versionOs = platform.host->osVersion();
  // Starts with no logger; setLogger hands it one later.
  cipher_ = std::make_unique<CryptoCipher>(nullptr, platform.files, platform.dispatcher);
  statements_ = std::make_unique<ReleaseStatementGate>(*platform.defaults);
  // Without an HTTP client session_, updateCheck_, channels_ and statsQueue_ all stay null, and
  // each method that uses them has to check first.
  if (platform.http) {
    ServiceSession::Dependencies deps;
    deps.http = platform.http;
    deps.clock = platform.clock;
    deps.dispatcher = platform.dispatcher;
    // A block passed in is shared with other engines, otherwise this engine makes its own. The
    // session gets only a raw pointer, so remoteBlock_ is what keeps the block alive for it.
    remoteBlock_ = remoteBlock ? std::move(remoteBlock) : std::make_shared<RemoteBlock>();
    deps.remoteBlock = remoteBlock_.get();
    deps.files = platform.files;
    deps.temporaryDirectory = registry_->layout().temporaryDirectory();
    // A callback instead of a copy: the app id, the timeout and the rest are usually set after
    // construction, and the session must see the values of the moment it asks.
    deps.fields = [this] { return currentFields(); };
    deps.provenance = PackageProvenance::fromPackage(platform.package);
    // Captures the environment by shared pointer, not the engine, so the callback has a live
    // target for as long as it exists.
    deps.log = [env = env_](LogLevel level, const std::string& message) { env->log(level, message); };
    session_ = std::make_unique<ServiceSession>(std::move(deps));
    updateCheck_ = std::make_unique<UpdateCheck>(*session_);
    channelSettings_ = std::make_unique<ChannelSettingsAccess>(*this);
    // Takes the adapter by reference, so channelSettings_ has to be made first.
    channels_ = std::make_unique<ChannelClient>(*session_, *platform.defaults, *channelSettings_);

    StatsQueue::Dependencies stats;
    stats.session = session_.get();
    stats.dispatcher = platform.dispatcher;
    stats.clock = platform.clock;
    stats.files = platform.files;
    stats.pendingFile = registry_->layout().library() / PendingStatsFile::kFileName;
    // Leaves out the current bundle, whose name the queue gets from the next callback. The two
    // differ for the builtin bundle: currentFields would give an empty name, the callback gives
    // what getVersionName returns.
    stats.identity = [this] { return currentFields(false); };
    stats.currentVersionName = [this] { return getCurrentBundle().getVersionName(); };
    stats.provenance = PackageProvenance::fromPackage(platform.package);
    stats.log = [env = env_](LogLevel level, const std::string& message) { env->log(level, message); };
    statsQueue_ = std::make_shared<StatsQueue>(std::move(stats));
    // From here env_->sendStats reaches the queue. It also makes statsReporter_ and statsQueue_
    // the same object, a case shutdown looks for.
    setStatsReporter(statsQueue_);
  }
  if (platform.zipReader) {
    extraction_ = std::make_unique<ArchiveExtraction>(
        *env_, *platform.zipReader, registry_->layout().library(),
        [this](const std::string& id, int percent) { notifyDownload(id, percent, false, std::nullopt); });
  }
  if (session_ && extraction_) {
    // The settings callback reads the public key anew whenever it is called, so a key set after
    // construction is used. The last callback draws ten random characters for a bundle id unless
    // setDownloadIdSource supplied another source.
    download_ = std::make_unique<ArchiveDownload>(
        *env_, *registry_, *session_, *cipher_, *extraction_,
        [this] { return ArchiveDownload::Settings{settings().publicKey, [this] { beforeDownload(); }}; },
        [this](const std::string& id, int percent, bool ignore, const std::optional<BundleInfo>& bundle) {
          notifyDownload(id, percent, ignore, bundle);
        },
        [this] { return drawDownloadId_ ? drawDownloadId_() : drawSecureAlphanumeric(10); });
  }
  // Made on any platform, unlike download_: without an HTTP client it gets a null session, and
  // without a package an empty path as the builtin folder.
  manifest_ = std::make_shared<ManifestDownload>(
      env_, registry_, session_.get(), *cipher_, *platform.dispatcher,
      platform.package ? platform.package->builtinBundleFolder() : std::filesystem::path(),
      [this] { return ManifestDownload::Settings{settings().publicKey, [this] { beforeDownload(); }}; },
      [this](const std::string& id, int percent, bool ignore, const std::optional<BundleInfo>& bundle) {
        notifyDownload(id, percent, ignore, bundle);
      },
      [this] { return drawDownloadId_ ? drawDownloadId_() : drawSecureAlphanumeric(10); });
  // Shares manifest_, so the files it caches after an archive download go through the same object
  // that later manifest downloads use.
  cachePopulation_ = std::make_unique<CachePopulation>(env_, manifest_, *platform.dispatcher);
}

// Runs while the members still exist. That matters because the queue is held by shared pointer and
// its identity and version callbacks capture this engine.
OveloUpdater::~OveloUpdater() { shutdown(); }

// Returns a copy taken under the lock, so its fields belong together. Two calls may see different
// settings: code that needs several values to agree must take one copy and use it throughout, as
// currentFields does.
EngineSettings OveloUpdater::settings() const {
  MutexLock lock(settingsMutex_);
  return settings_;
}

// Fields changed in one call become visible together. The change runs with settingsMutex_ held, so
// it should be short and must not call settings() or a setter, which take the same lock.
void OveloUpdater::updateSettings(const std::function<void(EngineSettings&)>& change) {
  MutexLock lock(settingsMutex_);
  change(settings_);
}

// The pointer to member picks the field, so one locked assignment serves all the single setters:
// setTimeout(30) ends as settings_.timeout = 30. Value is deduced from both arguments, which must
// therefore agree exactly. Being defined here, the template can be used only in this source file.
template <typename Value>
void OveloUpdater::setSetting(Value EngineSettings::*field, Value value) {
  MutexLock lock(settingsMutex_);
  settings_.*field = std::move(value);
}

void OveloUpdater::setCustomId(std::string customId) { setSetting(&EngineSettings::customId, std::move(customId)); }
void OveloUpdater::setStatsUrl(std::string statsUrl) { setSetting(&EngineSettings::statsUrl, std::move(statsUrl)); }
void OveloUpdater::setChannelUrl(std::string channelUrl) {
  setSetting(&EngineSettings::channelUrl, std::move(channelUrl));
}

void OveloUpdater::setDefaultChannel(std::string channel) {
  setSetting(&EngineSettings::defaultChannel, std::move(channel));
}
void OveloUpdater::setAppId(std::string appId) { setSetting(&EngineSettings::appId, std::move(appId)); }
void OveloUpdater::setPluginVersion(std::string pluginVersion) {
  setSetting(&EngineSettings::pluginVersion, std::move(pluginVersion));
}
void OveloUpdater::setReportedPlatform(std::string platform) {
  setSetting(&EngineSettings::platform, std::move(platform));
}
void OveloUpdater::setTimeout(double seconds) { setSetting(&EngineSettings::timeout, seconds); }
void OveloUpdater::setPreviewSession(bool active) { setSetting(&EngineSettings::previewSession, active); }

void OveloUpdater::setBeforeDownload(std::function<void()> hook) {
  MutexLock lock(settingsMutex_);
  beforeDownload_ = std::move(hook);
}

// An empty function does not leave the hook empty but puts ignoreProgress back, which is how an
// owner detaches itself before it goes.
void OveloUpdater::setNotifyDownload(NotifyDownload notify) {
  MutexLock lock(settingsMutex_);
  notifyDownload_ = notify ? std::move(notify) : ignoreProgress;
}

// Copies the hook under the lock and runs it after releasing it, so the hook may wait for a long
// time or change settings without blocking other threads or itself.
void OveloUpdater::beforeDownload() const {
  std::function<void()> hook;
  {
    MutexLock lock(settingsMutex_);
    hook = beforeDownload_;
  }
  if (hook) hook();
}

OveloUpdater::NotifyDownload OveloUpdater::notifyDownloadHook() const {
  MutexLock lock(settingsMutex_);
  return notifyDownload_;
}

// Takes all settings from one snapshot; versionBuild and the current bundle come from the
// environment and the registry and are read separately. Passing false skips the registry and
// leaves currentVersionName at its initial value.
EngineFields OveloUpdater::currentFields(bool withCurrentBundle) const {
  const EngineSettings s = settings();
  EngineFields f;
  f.deviceID = s.deviceID;
  f.appId = s.appId;
  f.customId = s.customId;
  f.versionBuild = versionBuild();
  f.versionCode = s.versionCode;
  f.versionOs = s.versionOs;
  f.pluginVersion = s.pluginVersion;
  f.platform = s.platform;
  f.defaultChannel = s.defaultChannel;
  f.keyId = s.cachedKeyId;
  if (withCurrentBundle) {
    const BundleInfo current = getCurrentBundle();
    // The builtin bundle is reported with an empty name; a downloaded bundle of version 1.4.0 is
    // reported as "1.4.0".
    f.currentVersionName = current.isBuiltin() ? "" : current.getVersionName();
  }
  f.timeout = s.timeout;
  f.statsUrl = s.statsUrl;
  f.previewSession = s.previewSession;
  return f;
}

// Returns the error text, or nothing on success. A refused key changes nothing: the earlier key
// and key id stay in force.
std::optional<std::string> OveloUpdater::setPublicKey(const std::string& key) {
  StatusOr<PublicKeySetting> configured = configurePublicKey(key, logger().get());
  if (!configured.ok()) return configured.status().message();
  // The key and its id are stored under one lock, so no snapshot pairs a new key with the old id.
  // The parsing above needs no lock.
  MutexLock lock(settingsMutex_);
  settings_.publicKey = configured->publicKey;
  settings_.cachedKeyId = configured->keyId;
  return std::nullopt;
}

std::string OveloUpdater::decryptChecksum(const std::string& checksum) const {
  return cipher_->decryptChecksum(checksum, settings().publicKey);
}

// The app's public key joins the extra keys as it is at this moment. setPublicKey does not touch
// the gate, so it has to come before this call, and a later change of key needs this call again.
std::vector<std::string> OveloUpdater::configureReleaseStatements(const std::optional<std::string>& mode,
                                                                   const std::vector<std::string>& extraKeys) {
  bool unknown = false;
  const StatementMode parsed = parseStatementMode(mode, &unknown);
  std::vector<std::string> keys = extraKeys;
  keys.push_back(settings().publicKey);
  std::vector<std::string> warnings = statements_->configure(parsed, keys);
  // This warning goes ahead of those the gate returned. Reading *mode relies on the parser raising
  // the flag only when a mode was given.
  if (unknown)
    warnings.insert(warnings.begin(), "releaseStatements \"" + *mode + "\" is not off, verify or required; statements are required");
  return warnings;
}

// Lets a caller ask about an announced release before downloading it. The check works on a local
// ReleaseDownload, so a manifest it drops there remains in latest, and downloadRelease repeats the
// check on its own copy. The braces fill the fields by position and depend on their order in the
// struct.
Status OveloUpdater::admitReleaseStatement(const AppVersion& latest) {
  ReleaseDownload release{latest.url, latest.version, latest.sessionKey.value_or(""), latest.checksum, latest.manifest,
                          latest.manifestSignature};
  release.statement = latest.statement;
  release.statementSignature = latest.statementSignature;
  return admitStatementOf(release);
}

// Collects what this device expects of the release (app, channel, version, digests, time) and lets
// the gate compare that with the statement. It may change its argument by dropping the manifest,
// so callers must look at release.manifest only afterwards. With statements off, or for the
// builtin version, it succeeds at once.
Status OveloUpdater::admitStatementOf(ReleaseDownload& release) {
  if (statements_->mode() == StatementMode::Off || release.version == BundleInfo::ID_BUILTIN) return Status::success();
  // Every refusal leaves through here, so each is logged and counted as statement_fail exactly
  // once.
  auto refuse = [this, &release](const Status& refused) {
    env_->error(refused.message());
    env_->sendStats("statement_fail", release.version);
    return refused;
  };
  const EngineSettings s = settings();
  StatementExpectation expected;
  expected.appId = s.appId;
  // A release that did not come over the device's own channel may rightly name another one, so the
  // channel is expected only when onDeviceChannel is set and a default channel is known.
  if (release.onDeviceChannel && !s.defaultChannel.empty()) expected.channel = s.defaultChannel;
  expected.version = release.version;
  if (!release.checksum.empty()) {
    try {
      // Unwrapped with the same call verifyChecksum uses, so the gate compares the digest the
      // archive will be held to. A checksum that cannot be unwrapped refuses the release instead
      // of leaving the digest out of the comparison.
      expected.checksum = cipher_->decryptChecksum(release.checksum, s.publicKey);
    } catch (const std::exception&) {
      return refuse(invalidArgumentError("Release statement cannot be held to the announced checksum"));
    }
  }
  if (release.manifest && !release.manifest->empty()) {
    // Parsed ahead of admit only to learn whether the statement names a manifest digest. A missing
    // or unreadable statement takes the else branch, and the decision about it is left to admit.
    const StatusOr<ReleaseStatement> parsed =
        release.statement ? parseReleaseStatement(*release.statement) : StatusOr<ReleaseStatement>(invalidArgumentError(""));
    if (parsed.ok() && !parsed->manifestSha256) {
      // The statement binds the archive only: its files are taken from the archive, whose digest it names.
      env_->warn("Release statement binds no manifest, downloading the archive instead");
      // downloadRelease then finds no manifest and takes its archive path.
      release.manifest.reset();
    } else {
      expected.manifestSha256 = manifestBindingDigest(*release.manifest).value_or("");
    }
  }
  // Whole seconds, rounded down: 5999 ms becomes 5.
  expected.nowSeconds = env_->platform().clock->wallMs() / 1000;
  Status admitted = statements_->admit(release.statement, release.statementSignature, std::move(expected));
  if (!admitted.ok()) return refuse(admitted);
  return admitted;
}

void OveloUpdater::logChecksumInfo(const std::string& label, const std::string& hexChecksum) const {
  cipher_->logChecksumInfo(label, hexChecksum);
}

AppVersion OveloUpdater::getLatest(const std::string& url, const std::optional<std::string>& channel,
                                   const std::optional<std::string>& appIdOverride) {
  if (!updateCheck_) throw std::logic_error("the update check needs an HTTP client");
  return updateCheck_->getLatest(url, channel, appIdOverride);
}

namespace {
// The one check for all channel calls, which would otherwise dereference null on a platform
// without an HTTP client.
ChannelClient& needChannels(const std::unique_ptr<ChannelClient>& channels) {
  if (!channels) throw std::logic_error("the channel calls need an HTTP client");
  return *channels;
}

}  // namespace

SetChannel OveloUpdater::setChannel(const std::string& channel, const std::string& defaultChannelKey,
                                    bool allowSetDefaultChannel, const std::string& configDefaultChannel) {
  return needChannels(channels_).setChannel(channel, defaultChannelKey, allowSetDefaultChannel, configDefaultChannel);
}

SetChannel OveloUpdater::unsetChannel(const std::string& defaultChannelKey, const std::string& configDefaultChannel) {
  return needChannels(channels_).unsetChannel(defaultChannelKey, configDefaultChannel);
}

GetChannel OveloUpdater::getChannel(const std::string& defaultChannelKey) {
  return needChannels(channels_).getChannel(defaultChannelKey);
}

ListChannels OveloUpdater::listChannels() { return needChannels(channels_).listChannels(); }

void OveloUpdater::syncDefaultChannel(const std::optional<std::string>& channel,
                                      const std::optional<std::string>& defaultChannelKey) {
  needChannels(channels_).syncDefaultChannel(channel, defaultChannelKey);
}

// Gets the id from the helper and stores it in the settings, from where currentFields adds it to
// requests and statistics; call it before the first of those. Lines go to the given logger, or to
// the engine's when it is null. The helper is local to this call, so log is only borrowed.
std::string OveloUpdater::loadDeviceId(Logger* log) {
  const Platform& platform = env_->platform();
  if (!platform.keychain) throw std::logic_error("the device id needs a keychain");
  DeviceIdHelper helper(*platform.keychain, *platform.defaults, nullptr,
                        [env = env_, log](LogLevel level, const std::string& message) {
                          if (log) {
                            log->log(level, message);
                          } else {
                            env->log(level, message);
                          }
                        });
  // Must precede the lookup below, so that the helper knows the place of the file copy by the time
  // it looks for an id or makes one.
  if (platform.files && platform.container)
    helper.keepCopyIn(*platform.files, platform.container->applicationSupport() / DeviceIdHelper::kFileName);
  std::string id = helper.getOrCreateDeviceId();
  setSetting(&EngineSettings::deviceID, id);
  return id;
}

void OveloUpdater::unzip(const std::string& id, const std::filesystem::path& archive, bool notify) {
  if (!extraction_) throw std::logic_error("extraction needs a ZIP reader");
  (void)extraction_->extract(archive, id, registry_->layout().bundleRoot(), notify);
}

// Runs one download attempt and, when it throws, thins out the failure records of that version
// before passing the exception on.
template <typename Run>
BundleInfo OveloUpdater::keepingOneFailure(const std::string& version, Run run) {
  try {
    return run();
  } catch (...) {
    // Each attempt draws a new id: without this, a release that fails at every check adds a record each time.
    storage_->keepNewestFailureOf(version);
    // Rethrows the same object, so callers can still tell a ChecksumRefusal from other errors.
    throw;
  }
}

// For callers that have no announced checksum: no verifier is handed to the archive download,
// unlike in downloadVerified.
BundleInfo OveloUpdater::download(const std::string& url, const std::string& version, const std::string& sessionKey,
                                  const std::optional<std::string>& link, const std::optional<std::string>& comment) {
  if (!download_) throw std::logic_error("downloads need an HTTP client and a ZIP reader");
  BundleInfo done =
      keepingOneFailure(version, [&] { return download_->download(url, version, sessionKey, link, comment); });
  // Reached only on success, since a failed attempt has left through the rethrow.
  cachePopulation_->schedule(done.getId());
  return done;
}

// The check runs inside the download, as a callback that receives the computed checksum. When
// verifyChecksum throws, the attempt therefore counts as failed and keepingOneFailure tidies its
// record.
BundleInfo OveloUpdater::downloadVerified(const std::string& url, const std::string& version,
                                          const std::string& sessionKey, const std::string& checksum,
                                          const std::optional<std::string>& link,
                                          const std::optional<std::string>& comment) {
  if (!download_) throw std::logic_error("downloads need an HTTP client and a ZIP reader");
  BundleInfo done = keepingOneFailure(version, [&] {
    return download_->download(url, version, sessionKey, link, comment,
                               [this, checksum](const std::string& versionName, const std::string& computed) {
                                 return verifyChecksum(versionName, computed, checksum);
                               });
  });
  // Later manifests of this app can take the archive's files instead of downloading them again.
  cachePopulation_->schedule(done.getId());
  return done;
}

// Schedules no cache population, unlike the two archive downloads.
BundleInfo OveloUpdater::downloadManifest(const std::vector<ManifestEntry>& manifest, const std::string& version,
                                          const std::string& sessionKey, const std::optional<std::string>& link,
                                          const std::optional<std::string>& comment, ManifestFileCounts* counts) {
  return keepingOneFailure(version,
                           [&] { return manifest_->download(manifest, version, sessionKey, link, comment, counts); });
}

BundleInfo OveloUpdater::downloadRelease(const ReleaseDownload& announced, ManifestFileCounts* counts) {
  // A copy, because admission may drop the manifest and the caller's object must stay as
  // announced.
  ReleaseDownload release = announced;
  // Thrown outside keepingOneFailure: no attempt has begun and no download id was drawn, so there
  // is no record to thin out.
  if (Status admitted = admitStatementOf(release); !admitted.ok()) throw std::runtime_error(admitted.message());
  // Has to be computed after the admission above, which may have removed the manifest.
  const bool hasManifest = release.manifest && !release.manifest->empty();
  const std::string publicKey = settings().publicKey;
  // The manifest's signature is checked only when a public key is configured; without one a
  // manifest goes straight to the manifest download. With a key, a signed manifest is used, an
  // unsigned one gives way to the archive, and a wrong signature ends the download.
  if (hasManifest && !publicKey.empty()) {
    switch (verifyManifestBinding(*cipher_, *release.manifest, release.manifestSignature, publicKey)) {
      case ManifestBinding::verified:
        env_->info("Manifest signature verified");
        break;
      // Refused even when the release also has an archive: only a missing signature leads to the
      // archive, not a wrong one.
      case ManifestBinding::invalid:
        env_->error("Manifest signature does not match the manifest, refused");
        env_->sendStats("checksum_fail", release.version);
        throw ChecksumRefusal();
      case ManifestBinding::absent:
        // The archive's signed checksum still covers this release; its manifest is covered by nothing.
        if (release.url.empty()) {
          env_->error("Manifest is not signed and the release has no archive, refused");
          env_->sendStats("checksum_required", release.version);
          throw ChecksumRefusal();
        }
        env_->warn("Manifest is not signed, downloading the archive instead");
        // The archive path takes no counts, so the caller's counts stay as they were.
        return downloadVerified(release.url, release.version, release.sessionKey, release.checksum, release.link,
                                release.comment);
    }
  }
  if (hasManifest) {
    return downloadManifest(*release.manifest, release.version, release.sessionKey, release.link, release.comment,
                            counts);
  }
  return downloadVerified(release.url, release.version, release.sessionKey, release.checksum, release.link,
                          release.comment);
}

std::vector<ManifestEntry> OveloUpdater::getMissingBundleFiles(const std::vector<ManifestEntry>& manifest,
                                                               const std::string& sessionKey) const {
  return manifest_->missingFiles(manifest, sessionKey);
}

Json OveloUpdater::missingBundleFilesResult(const std::vector<ManifestEntry>& manifest,
                                            const std::string& sessionKey) const {
  return manifest_->missingFilesResult(manifest, sessionKey);
}

Json OveloUpdater::getBundleDownloadSize(const std::string& updateUrl, const std::string& version,
                                         const std::vector<ManifestEntry>& manifest) {
  if (!session_) throw std::logic_error("the download size needs an HTTP client");
  // The namespace is needed: the bare name would find this member function, which takes no
  // session.
  return lumorel::getBundleDownloadSize(*session_, updateUrl, version, manifest);
}

void OveloUpdater::deferCachePopulation() { cachePopulation_->defer(); }
void OveloUpdater::resumeCachePopulation() { cachePopulation_->resume(); }
std::set<std::string> OveloUpdater::cachePopulationsWaiting() const { return cachePopulation_->waiting(); }

void OveloUpdater::populateDeltaCache(const std::string& id,
                                      const std::optional<std::vector<ManifestEntry>>& manifest) {
  manifest_->populateCache(id, manifest);
}

// Throws ChecksumRefusal on a mismatch. Otherwise it returns whether a comparison took place: true
// for a match, false when there was neither a key nor an expected checksum. With a key, an empty
// announced checksum is refused before anything is unwrapped.
bool OveloUpdater::verifyChecksum(const std::string& versionName, const std::string& bundleChecksum,
                                  const std::string& announced) const {
  // One read of the key, so the requirement and the unwrapping agree even if it changes meanwhile.
  const std::string publicKey = settings().publicKey;
  if (!publicKey.empty() && announced.empty()) {
    env_->error("Public key present but no checksum provided");
    env_->sendStats("checksum_required", versionName);
    throw ChecksumRefusal();
  }
  const std::string expected = cipher_->decryptChecksum(announced, publicKey);
  logChecksumInfo("Bundle checksum", bundleChecksum);
  logChecksumInfo("Expected checksum", expected);
  // Ignores letter case, so "AB12" equals "ab12". The sizes are compared first because std::equal
  // reads as many characters from b as a has. The casts are needed because tolower is undefined
  // for negative char values.
  auto sameHex = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // False only when both are empty. With a key set, a checksum that unwraps to nothing is still
  // compared, and so fails against a real digest instead of skipping the check.
  const bool compared = !(expected.empty() && publicKey.empty());
  if (compared && !sameHex(bundleChecksum, expected)) {
    env_->error("Error checksum " + bundleChecksum + " " + expected);
    env_->sendStats("checksum_fail", versionName);
    throw ChecksumRefusal();
  }
  env_->info("Good checksum " + bundleChecksum + " " + expected);
  return compared;
}

// Delivers progress on the main thread: at once when already there, otherwise through the main
// queue, without waiting. The hook is read here and not when the queued task runs, so a hook
// replaced in between still gets this event, and what it captures must stay valid until then.
void OveloUpdater::notifyDownload(const std::string& id, int percent, bool ignoreMultipleOfTen,
                                  const std::optional<BundleInfo>& bundle) {
  NotifyDownload notify = notifyDownloadHook();
  Queue& main = env_->platform().dispatcher->main();
  if (main.isCurrent()) {
    notify(id, percent, ignoreMultipleOfTen, bundle);
    return;
  }
  // Everything is captured by value, since the caller's references may be gone when the task runs.
  // The engine itself is not captured, so the task does not depend on it.
  main.async([notify = std::move(notify), id, percent, ignoreMultipleOfTen, bundle] {
    notify(id, percent, ignoreMultipleOfTen, bundle);
  });
}

void OveloUpdater::setVersionBuild(std::string version) { env_->setVersionBuild(std::move(version)); }
std::string OveloUpdater::versionBuild() const { return env_->versionBuild(); }
void OveloUpdater::setNotifyListeners(NotifyListeners notify) { env_->setNotifyListeners(std::move(notify)); }
void OveloUpdater::notifyListeners(const std::string& event, const Json& payload) const {
  env_->notifyListeners(event, payload);
}
void OveloUpdater::setLogger(std::shared_ptr<Logger> logger) {
  // The cipher gets a raw pointer while the environment shares ownership. This order matters
  // twice: logger is empty after the move below, and the cipher must leave the old logger before
  // the environment lets go of it.
  cipher_->setLogger(logger.get());
  env_->setLogger(std::move(logger));
}
std::shared_ptr<Logger> OveloUpdater::logger() const { return env_->logger(); }

void OveloUpdater::setStatsReporter(std::shared_ptr<StatsReporter> reporter) {
  // Kept beside the environment's reference so that shutdown can reach a reporter that replaced
  // the queue. Replacing it does not stop the queue.
  statsReporter_ = reporter;
  env_->setStatsReporter(std::move(reporter));
}

void OveloUpdater::sendStats(const std::string& action, const std::optional<std::string>& versionName,
                             const std::optional<std::string>& oldVersionName,
                             const std::optional<StatsMetadata>& metadata, std::function<void()> onSent) {
  env_->sendStats(action, versionName, oldVersionName, metadata, std::move(onSent));
}

// Goes to the engine's own queue even when another reporter is set, and does nothing on a platform
// without an HTTP client.
void OveloUpdater::loadPendingStats() {
  if (statsQueue_) statsQueue_->loadPendingStats();
}

void OveloUpdater::persistStats(bool force) {
  if (statsQueue_) statsQueue_->persistStats(force);
}

void OveloUpdater::shutdown() {
  // Only the first call does the work; later ones, such as the destructor's after an explicit
  // shutdown, return at once. A concurrent second caller may return before the first has finished.
  if (shutDown_.exchange(true)) return;
  if (statsQueue_) statsQueue_->shutdown();
  // Stops a reporter set from outside; the comparison keeps the queue from being shut down twice
  // when it is the reporter itself.
  if (statsReporter_ && statsReporter_ != statsQueue_) statsReporter_->shutdown();
  // The environment is shared with the registry, the manifest download and others and may outlive
  // the engine, so it must not keep the stopped reporter.
  env_->setStatsReporter(nullptr);
}

// These return references into the registry's layout; do not keep them beyond the engine's life.
const std::filesystem::path& OveloUpdater::libraryDir() const { return registry_->layout().library(); }
const std::filesystem::path& OveloUpdater::cacheFolder() const { return registry_->layout().cacheFolder(); }
const std::filesystem::path& OveloUpdater::documentsDir() const { return registry_->layout().documents(); }
std::optional<std::filesystem::path> OveloUpdater::getBundleDirectory(const std::string& id) const {
  return registry_->getBundleDirectory(id);
}
const BundleLayout& OveloUpdater::layout() const { return registry_->layout(); }

// Bundle records and pointers live in the registry, and the engine keeps no copy. storage_,
// confirmation_ and manifest_ hold the same registry, so a change made through these calls is what
// they see next.
BundleInfo OveloUpdater::getBundleInfo(const std::optional<std::string>& id) const { return registry_->getBundleInfo(id); }
bool OveloUpdater::saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& bundle) {
  return registry_->saveBundleInfo(id, bundle);
}
bool OveloUpdater::setBundleStatus(const std::string& id, BundleStatus status) {
  return registry_->setBundleStatus(id, status);
}
std::optional<BundleInfo> OveloUpdater::getBundleInfoByVersionName(const std::string& version) const {
  return registry_->getBundleInfoByVersionName(version);
}
std::vector<BundleInfo> OveloUpdater::list(bool raw) const { return registry_->list(raw); }
BundleInfo OveloUpdater::getCurrentBundle() const { return registry_->getCurrentBundle(); }
std::string OveloUpdater::getCurrentBundleId() const { return registry_->getCurrentBundleId(); }
bool OveloUpdater::isUsingBuiltin() const { return registry_->isUsingBuiltin(); }
bool OveloUpdater::bundleExists(const std::string& id) const { return registry_->bundleExists(id); }
bool OveloUpdater::hasBundleInfo(const std::string& id) const { return registry_->hasBundleInfo(id); }
bool OveloUpdater::setCurrentBundle(const std::string& path) { return registry_->setCurrentBundle(path); }
bool OveloUpdater::set(const std::string& id) { return registry_->set(id); }
bool OveloUpdater::set(const BundleInfo& bundle) { return registry_->set(bundle); }
bool OveloUpdater::switchCurrentBundle(const BundleInfo& bundle) { return registry_->switchCurrentBundle(bundle); }
bool OveloUpdater::trySetCurrentBundle(const BundleInfo& bundle) { return registry_->trySetCurrentBundle(bundle); }
void OveloUpdater::sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName) {
  registry_->sendSetStats(bundle, oldVersionName);
}
bool OveloUpdater::reset(bool isInternal) { return registry_->reset(isInternal); }
bool OveloUpdater::clearToBuiltin() { return registry_->clearToBuiltin(); }
void OveloUpdater::sendResetStats(const std::string& oldVersionName) { registry_->sendResetStats(oldVersionName); }
void OveloUpdater::autoReset() { registry_->autoReset(); }
// Goes to confirmation_ and not to the registry like setError: confirming may delete the previous
// bundle, which takes the storage and the pending deletes as well.
void OveloUpdater::setSuccess(const BundleInfo& bundle, bool autoDeletePrevious) {
  confirmation_->setSuccess(bundle, autoDeletePrevious);
}
void OveloUpdater::setError(const BundleInfo& bundle) { registry_->setError(bundle); }
BundleInfo OveloUpdater::getFallbackBundle() const { return registry_->getFallbackBundle(); }
void OveloUpdater::setFallbackBundle(const std::optional<BundleInfo>& fallback) { registry_->setFallbackBundle(fallback); }
BundleInfo OveloUpdater::getNextBundle() const { return registry_->getNextBundle(); }
bool OveloUpdater::setNextBundle(const std::optional<std::string>& next) { return registry_->setNextBundle(next); }
std::optional<BundleInfo> OveloUpdater::getPreviewFallbackBundle() { return registry_->getPreviewFallbackBundle(); }
bool OveloUpdater::setPreviewFallbackBundle(const std::optional<std::string>& fallback) {
  return registry_->setPreviewFallbackBundle(fallback);
}
BundlePointers OveloUpdater::captureBundlePointers() const { return registry_->captureBundlePointers(); }
bool OveloUpdater::restoreBundlePointers(const BundlePointers& pointers) {
  return registry_->restoreBundlePointers(pointers);
}

bool OveloUpdater::deleteBundle(const std::string& id, bool removeInfo) { return storage_->deleteBundle(id, removeInfo); }
// The same PendingDeletes object serves storage_ and confirmation_, so ids added or removed here
// count for them too.
std::set<std::string> OveloUpdater::pendingDeleteIds() const { return pending_->ids(); }
bool OveloUpdater::addPendingDelete(const std::string& id) { return pending_->add(id); }
bool OveloUpdater::removePendingDelete(const std::string& id) { return pending_->remove(id); }
void OveloUpdater::paceDelete() const { storage_->paceDelete(); }

void OveloUpdater::setFaultPoint(EngineEnvironment::FaultPoint hook) { env_->setFaultPoint(std::move(hook)); }
void OveloUpdater::setDeletePause(EngineEnvironment::Pause pause) { env_->setPause(std::move(pause)); }
// Adapts a pause that knows no stop token. The token is dropped, so a stop request cannot cut such
// a pause short.
void OveloUpdater::setDeletePause(std::function<void(double seconds)> pause) {
  env_->setPause([pause = std::move(pause)](double seconds, std::stop_token) { pause(seconds); });
}
// Not guarded by settingsMutex_, so set it before a download can start. An empty function brings
// back the random ids.
void OveloUpdater::setDownloadIdSource(std::function<std::string()> draw) { drawDownloadId_ = std::move(draw); }

}  // namespace lumorel
