#include "LumorelPlugin/bundle/archive_download.h"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "LumorelPlugin/bundle/bundle_id.h"
#include "LumorelPlugin/bundle/bundle_registry.h"
#include "LumorelPlugin/bundle/container_links.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/bundle/disk_space.h"
#include "LumorelPlugin/bundle/download_url.h"
#include "LumorelPlugin/crypto/running_checksum.h"
#include "LumorelPlugin/service/user_agent.h"

namespace lumorel {
namespace {

std::string describe(const std::exception& e) {
  if (auto* custom = dynamic_cast<const CustomError*>(&e)) return custom->description();
  return e.what();
}

}  // namespace

ArchiveDownload::ArchiveDownload(const EngineEnvironment& env, BundleRegistry& registry, ServiceSession& session,
                                 const CryptoCipher& cipher, const ArchiveExtraction& extraction,
                                 SettingsSource settings, Notify notify, DrawId drawId)
    : env_(env), registry_(registry), session_(session), cipher_(cipher), extraction_(extraction),
      settings_(std::move(settings)), notify_(std::move(notify)),
      drawId_(drawId ? std::move(drawId) : DrawId([] { return drawSecureAlphanumeric(10); })) {}

BundleInfo ArchiveDownload::record(const std::string& id, const std::string& version, BundleStatus status,
                                   const std::string& checksum, const std::optional<std::string>& link,
                                   const std::optional<std::string>& comment) const {
  BundleInfo info(id, version, status, formatIso8601Millis(env_.clock().wallMs()), checksum, link, comment);
  registry_.saveBundleInfo(id, info);
  return info;
}

bool ArchiveDownload::takeOverEarlierAttempt(const std::string& id, const std::string& version,
                                             const std::string& url,
                                             std::unique_ptr<FileLock>& lock) const {
  const BundleLayout& layout = registry_.layout();
  FileSystem& files = env_.files();
  const auto holds = [&files](const fs::path& path, const std::string& text) {
    const StatusOr<std::string> read = files.readWhole(path);
    return read.ok() && *read == text;
  };
  const auto entries = files.list(layout.documents());
  if (!entries) return false;
  for (const DirectoryEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.starts_with("update_") || !name.ends_with(".dat")) continue;
    const std::string earlier = name.substr(7, name.size() - 11);
    if (earlier == id || !isDownloadedBundleId(earlier)) continue;
    const fs::path partial = *layout.partialDownloadFile(earlier);
    const fs::path progress = *layout.downloadProgressFile(earlier);
    const fs::path source = *layout.downloadSourceFile(earlier);
    if (!holds(progress, version) || !holds(source, url)) continue;
    // An attempt killed before its first byte still left its working files and record: taking them
    // over (and starting from zero) is what removes them, instead of an hour's wait for the clean-up.
    if (!files.fileSize(partial)) continue;
    // A call still running holds the lock; one that ended may have been taken over meanwhile.
    auto held = files.tryLock(partial, false);
    if (!held) continue;
    lock = std::move(held).value();
    if (!lock->stillNamedBy(partial) || !holds(progress, version)) {
      lock.reset();
      continue;
    }
    Status moved = files.rename(partial, *layout.partialDownloadFile(id));
    if (moved.ok()) moved = files.rename(progress, *layout.downloadProgressFile(id));
    if (moved.ok()) moved = files.rename(source, *layout.downloadSourceFile(id));
    if (!moved.ok()) {
      env_.error("Failed to resume partial download");
      env_.debug("Path: " + partial.string() + ", Error: " + moved.message());
      lock.reset();
      return false;
    }
    // The earlier attempt's record stood for these bytes only: it has no folder and is now superseded.
    const BundleInfo superseded = registry_.getBundleInfo(earlier);
    if (registry_.hasBundleInfo(earlier) && !files.exists(*layout.bundleDirectory(earlier)) &&
        (superseded.isErrorStatus() || superseded.getStatus() == "downloading")) {
      registry_.saveBundleInfo(earlier, std::nullopt);
    }
    env_.info("Resuming partial download of " + version);
    env_.debug("Bundle ID: " + earlier + " -> " + id);
    return true;
  }
  return false;
}

void ArchiveDownload::prepareWorkingFiles(const std::string& id, const std::string& version,
                                          const std::string& url) const {
  const BundleLayout& layout = registry_.layout();
  const fs::path partial = *layout.partialDownloadFile(id);
  const fs::path progress = *layout.downloadProgressFile(id);
  const fs::path source = *layout.downloadSourceFile(id);
  FileSystem& files = env_.files();

  const std::string recorded = files.readWhole(progress).value_or("nil");
  if (recorded != version || files.readWhole(source).value_or("") != url) {
    if (Status removed = files.removeAll(partial); !removed.ok()) {
      env_.error("Could not delete temp data file");
      env_.debug("Path: " + partial.string() + ", Error: " + removed.message());
    }
    if (Status removed = files.removeAll(progress); !removed.ok()) {
      env_.error("Could not delete update info file");
      env_.debug("Path: " + progress.string() + ", Error: " + removed.message());
    }
  }

  (void)files.createDirectories(layout.documents());
  auto ensure = [&](const fs::path& path, const char* message) {
    if (files.exists(path)) return;
    auto writer = files.createForWriting(path);
    if (!writer || !(*writer)->close().ok()) {
      env_.error(message);
      env_.debug("Path: " + path.string());
    }
  };
  ensure(partial, "Cannot ensure temp data file exists");
  ensure(progress, "Cannot ensure update info file exists");

  // Each written atomically: a kill between truncating one and writing it would leave a record no later
  // attempt takes over, so the second install of the same version would leave the first one's working
  // files behind (the install crash test kills it there).
  const auto save = [&](const fs::path& path, const std::string& text) {
    if (Status saved = files.writeAtomically(path, text); !saved.ok()) {
      env_.error("Failed to save download progress");
      env_.debug("Error: " + saved.message());
    }
  };
  save(progress, version);
  save(source, url);
}

std::optional<int64_t> ArchiveDownload::checkDiskSpace(int64_t required) const {
  return lumorel::checkDiskSpace(env_, registry_.layout().documents(), required);
}

int64_t ArchiveDownload::partialSize(const std::string& id) const {
  const fs::path partial = *registry_.layout().partialDownloadFile(id);
  const std::optional<int64_t> size = env_.files().fileSize(partial);
  if (!size) {
    env_.error("Could not retrieve download progress size");
    env_.debug("Error: cannot read the size of " + partial.string());
    return 0;
  }
  return *size;
}

void ArchiveDownload::deleteWorkingFiles(const std::string& id) const {
  const BundleLayout& layout = registry_.layout();
  (void)env_.files().removeAll(*layout.partialDownloadFile(id));
  (void)env_.files().removeAll(*layout.downloadProgressFile(id));
  (void)env_.files().removeAll(*layout.downloadSourceFile(id));
}

void ArchiveDownload::transfer(const std::string& url, const std::string& version, const fs::path& partial,
                               int64_t already, int64_t maxBytes, const DownloadObserver& observe) const {
  FileSystem& files = env_.files();
  DownloadLimits limits;
  limits.deadline = kDeadline;
  limits.stall = Millis(std::max<int64_t>(1, std::llround(session_.fields().timeout * 1000.0)));
  limits.minBytesPerSecond = kMinimumRate;
  limits.maxBytes = maxBytes;

  if (already > 0) {
    // The transfer continues the file at `already`: anything beyond (a write cut short) goes now, and a
    // file that cannot be continued fails before the server is asked for the rest.
    if (const auto appended = files.appendFile(partial, already); !appended) {
      throw std::runtime_error("Cannot append to the partial download: " + appended.status().message());
    }
  }
  // At most two requests: a resumed one that the server cannot answer from that offset is repeated
  // once from the start.
  for (int round = 0;; ++round) {
    std::optional<HttpRequest> request = session_.makeRequest(url, "GET", std::nullopt, false);
    if (!request) throw DownloadError(DownloadError::kDomain, DownloadError::kMissingFileCode, "Cannot build request");
    DownloadRequestResult result = session_.performDownload(*request, "download " + version, partial, already,
                                                            limits, nullptr, nullptr, already == 0 ? observe : nullptr);
    const std::optional<int> code = result.error ? std::optional(result.error->code) : std::nullopt;
    const int status = result.response ? result.response->status : 0;
    auto storedForRetry = [&] {
      if (files.fileSize(partial).value_or(0) > 0) env_.info("Stored partial download for retry");
    };

    if (round == 0 && already > 0 && (code == http_error_code::kBadRange || status == 416)) {
      // 416 with the partial file's own length as the total: the earlier attempt had it all.
      const std::string range = result.response ? result.response->header("content-range").value_or("") : "";
      if (status == 416 && range == "bytes */" + std::to_string(already)) return;
      env_.info("The server cannot resume the partial download, starting again");
      Status restarted = files.removeAll(partial);
      if (restarted.ok()) restarted = files.createForWriting(partial).status();
      if (!restarted.ok()) throw std::runtime_error("Cannot restart the partial download: " + restarted.message());
      already = 0;
      continue;
    }
    if (result.timedOut) {
      storedForRetry();
      throw DownloadError(DownloadError::kUrlDomain, DownloadError::kTimedOutCode,
                          "Timed out downloading bundle from " + url);
    }
    if (code == http_error_code::kTooLarge || code == http_error_code::kCannotWrite) {
      // Keeping these bytes would hold on to the space that ran out (or that a runaway body took).
      (void)files.removeAll(partial);
      if (*code == http_error_code::kTooLarge) {
        env_.error("Download larger than " + std::to_string(maxBytes) + " bytes, discarded");
        throw DownloadError(DownloadError::kDomain, DownloadError::kTooLargeCode,
                            "Download exceeds the maximum size of " + std::to_string(maxBytes) + " bytes");
      }
      env_.error("Download failed");
      throw DownloadError(result.error->domain, result.error->code, result.error->description);
    }
    if (result.error) {
      env_.error("Download failed");
      storedForRetry();
      throw DownloadError(result.error->domain, result.error->code, result.error->description);
    }
    if (status < 200 || status > 299) {
      env_.error("Download failed");
      throw DownloadError(DownloadError::kDomain, status,
                          "Download request failed with status code " + std::to_string(status));
    }
    if (!result.fileURL) {
      throw DownloadError(DownloadError::kDomain, DownloadError::kMissingFileCode,
                          "Downloaded file is missing at " + partial.string());
    }
    if (files.fileSize(partial).value_or(0) == 0) {
      // A 204 or an empty body is no bundle.
      throw DownloadError(DownloadError::kDomain, DownloadError::kEmptyCode,
                          "Downloaded file is empty at " + partial.string());
    }
    return;
  }
}

// One call of download() as it goes through its steps.
struct ArchiveDownload::Attempt {
  std::string url;
  std::string version;
  std::string sessionKey;
  std::optional<std::string> link;
  std::optional<std::string> comment;
  Settings settings;
  std::string id;
  fs::path partial;
  fs::path archive;
  std::unique_ptr<FileLock> lock;  // held on the partial file until it is renamed
  int64_t already = 0;             // bytes of the partial file an earlier attempt brought
  int64_t maxBytes = kMaxArchiveSize;
  // The digest of an archive that arrives whole and stays as it arrived.
  std::optional<RunningChecksum> arriving;

  BundleInfo record(const ArchiveDownload& owner, BundleStatus status, const std::string& checksum) const {
    return owner.record(id, version, status, checksum, link, comment);
  }
};

// The download in its steps: take over or prepare the working files, bring the archive in, decrypt
// and digest it, let the caller accept it, and unpack it into the bundle root.
BundleInfo ArchiveDownload::download(const std::string& url, const std::string& version,
                                     const std::string& sessionKey, const std::optional<std::string>& link,
                                     const std::optional<std::string>& comment, const Acceptance& accept) {
  Attempt attempt;
  attempt.settings = settings_();
  attempt.url = url;
  attempt.version = version;
  attempt.sessionKey = sessionKey;
  attempt.link = link;
  attempt.comment = comment;
  if (attempt.settings.beforeDownload) attempt.settings.beforeDownload();
  if (!isHttpUrl(url)) {
    env_.error("Failed to download bundle");
    env_.debug("Error: only http and https URLs are downloaded, refused " + url);
    throw DownloadError(DownloadError::kUrlDomain, DownloadError::kUnsupportedSchemeCode,
                        "Bundle URL must use http or https: " + url);
  }
  begin(attempt);
  receive(attempt);
  const std::string checksum = decryptAndDigest(attempt);
  const ZipEntryCheck entryCheck = acceptArchive(attempt, checksum, accept);
  return unpack(attempt, checksum, entryCheck);
}

void ArchiveDownload::begin(Attempt& attempt) const {
  attempt.id = drawId_();
  const BundleLayout& layout = registry_.layout();
  // The archive lands in Documents (the client's body in tmp) and is unpacked through a Library
  // staging folder into the bundle root.
  refuseLinkedFolders(env_, layout,
                      {layout.documents(), layout.temporaryDirectory(), layout.library(), layout.bundleRoot()});
  attempt.partial = *layout.partialDownloadFile(attempt.id);
  attempt.archive = *layout.downloadedArchive(attempt.id);

  if (!takeOverEarlierAttempt(attempt.id, attempt.version, attempt.url, attempt.lock)) {
    prepareWorkingFiles(attempt.id, attempt.version, attempt.url);
    auto held = env_.files().tryLock(attempt.partial, true);
    if (held) attempt.lock = std::move(held).value();
  }
  const std::optional<int64_t> free = checkDiskSpace(kExpectedSize);
  attempt.already = partialSize(attempt.id);
  // The archive may not take the room that its own unpacking and the records need.
  if (free) attempt.maxBytes = std::max<int64_t>(attempt.already + 1, std::min(attempt.maxBytes, *free - kExpectedSize));

  attempt.record(*this, BundleStatus::DOWNLOADING, "");
  env_.faultPoint("install.recorded_downloading");
  env_.sendStats("download_zip_start", attempt.version);
  if (attempt.already == 0) notify_(attempt.id, 0, true, std::nullopt);
}

void ArchiveDownload::receive(Attempt& attempt) const {
  // An archive that arrives whole and stays as it arrived is digested on the way in instead of
  // being read again. A resumed one (its first part came earlier) or one to decrypt is read after.
  // The digest keeps up with any network (over a gigabyte a second), so it runs on the receiving
  // thread: a queue beside it only added copies, and took a core from a server on the same machine.
  if (attempt.already == 0 && (attempt.settings.publicKey.empty() || attempt.sessionKey.empty()))
    attempt.arriving.emplace();
  DownloadObserver observe;
  if (attempt.arriving) {
    observe = [&arriving = attempt.arriving](const char* data, std::size_t size) { arriving->update(data, size); };
  }

  // The transfer: any failure stores an ERROR record; the bytes that arrived stay for a retry unless
  // they were the problem.
  try {
    transfer(attempt.url, attempt.version, attempt.partial, attempt.already, attempt.maxBytes, observe);
    env_.faultPoint("install.transferred");
    notify_(attempt.id, 70, true, std::nullopt);
    env_.info("Download complete");
  } catch (const std::exception& e) {
    env_.error("Failed to download bundle");
    env_.debug(std::string("Error: ") + describe(e));
    if (auto* failed = dynamic_cast<const DownloadError*>(&e);
        failed && (failed->code() == DownloadError::kTooLargeCode || failed->code() == DownloadError::kEmptyCode)) {
      deleteWorkingFiles(attempt.id);
    }
    attempt.record(*this, BundleStatus::ERROR, "");
    throw;
  }
}

std::string ArchiveDownload::decryptAndDigest(Attempt& attempt) const {
  // Out of the partial file's name first: a later attempt must never resume bytes already decrypted.
  std::optional<std::string> decryptedChecksum;
  try {
    if (Status moved = env_.files().rename(attempt.partial, attempt.archive); !moved.ok())
      throw std::runtime_error(moved.message());
    env_.faultPoint("install.renamed");
    decryptedChecksum = cipher_.decryptFile(attempt.archive.string(), attempt.settings.publicKey,
                                            attempt.sessionKey, attempt.version);
  } catch (const std::exception& e) {
    env_.error("Failed to decrypt file");
    env_.debug(std::string("Error: ") + describe(e));
    attempt.record(*this, BundleStatus::ERROR, "");
    (void)env_.files().removeAll(attempt.archive);
    deleteWorkingFiles(attempt.id);
    throw;
  }
  attempt.lock.reset();
  env_.faultPoint("install.decrypted");

  std::string checksum;
  if (decryptedChecksum) {
    checksum = *decryptedChecksum;
  } else if (attempt.arriving) {
    checksum = attempt.arriving->finalizeHex();
  } else {
    checksum = cipher_.calcChecksum(attempt.archive.string());
  }
  cipher_.logChecksumInfo("Calculated bundle checksum", checksum);
  return checksum;
}

ZipEntryCheck ArchiveDownload::acceptArchive(const Attempt& attempt, const std::string& checksum,
                                             const Acceptance& accept) const {
  ZipEntryCheck entryCheck = ZipEntryCheck::Crc32;
  if (accept) {
    try {
      if (accept(attempt.version, checksum)) entryCheck = ZipEntryCheck::None;
    } catch (...) {
      // Refused before a single entry is written: the archive and its record go.
      (void)env_.files().removeAll(attempt.archive);
      deleteWorkingFiles(attempt.id);
      registry_.saveBundleInfo(attempt.id, std::nullopt);
      throw;
    }
  }
  env_.faultPoint("install.accepted");
  return entryCheck;
}

BundleInfo ArchiveDownload::unpack(const Attempt& attempt, const std::string& checksum,
                                   ZipEntryCheck entryCheck) const {
  const BundleLayout& layout = registry_.layout();
  env_.info("Downloading: 80% (unzipping)");
  try {
    extraction_.extract(attempt.archive, attempt.id, layout.bundleRoot(), true, entryCheck);
  } catch (const std::exception& e) {
    unzipFailed(attempt, checksum, describe(e));
    throw;
  }
  env_.faultPoint("install.extracted");
  const fs::path folder = *layout.bundleDirectory(attempt.id);
  if (!env_.files().isRegularFile(folder / "index.html")) {
    // An empty archive, or one whose files sit deeper than one folder: nothing the web view can show.
    const DownloadError missing(DownloadError::kDomain, DownloadError::kNoIndexCode,
                                "The bundle has no index.html at its root");
    unzipFailed(attempt, checksum, missing.description());
    (void)env_.files().removeAll(folder);
    throw missing;
  }

  notify_(attempt.id, 90, false, std::nullopt);
  env_.info("Downloading: 90% (wrapping up)");

  const BundleInfo done = attempt.record(*this, BundleStatus::PENDING, checksum);
  env_.faultPoint("install.recorded_pending");
  deleteWorkingFiles(attempt.id);
  env_.sendStats("download_zip_complete", attempt.version);
  notify_(attempt.id, 100, false, done);
  env_.info("Downloading: 100% (complete)");
  return done;
}

void ArchiveDownload::unzipFailed(const Attempt& attempt, const std::string& checksum,
                                  const std::string& description) const {
  env_.error("Failed to unzip file");
  env_.debug("Error: " + description);
  attempt.record(*this, BundleStatus::ERROR, checksum);
  if (env_.files().exists(attempt.archive)) {
    if (Status removed = env_.files().removeAll(attempt.archive); !removed.ok()) {
      env_.error("Could not delete failed zip");
      env_.debug("Path: " + attempt.archive.string() + ", Error: " + removed.message());
    }
  }
  deleteWorkingFiles(attempt.id);
}

}  // namespace lumorel
