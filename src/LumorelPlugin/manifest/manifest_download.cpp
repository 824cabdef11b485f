#include "LumorelPlugin/manifest/manifest_download.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/bundle/archive_extraction.h"
#include "LumorelPlugin/bundle/archive_extraction_paths.h"
#include "LumorelPlugin/bundle/bundle_layout.h"
#include "LumorelPlugin/bundle/bundle_registry.h"
#include "LumorelPlugin/bundle/container_links.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/bundle/disk_space.h"
#include "LumorelPlugin/bundle/download_url.h"
#include "LumorelPlugin/bundle/temp_unzip_folder.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/manifest/cache_tidying.h"
#include "LumorelPlugin/crypto/running_checksum.h"
#include "LumorelPlugin/service/random_uuid.h"
#include "platform/thread_annotations.h"

namespace lumorel {
namespace {

constexpr const char* kEntryDomain = "ManifestEntryError";
constexpr const char* kDownloadDomain = "ManifestDownloadError";

std::string describe(const std::exception& e) {
  if (auto* custom = dynamic_cast<const CustomError*>(&e)) return custom->description();
  return e.what();
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The SHA-256 of a file as lower-case hex; empty when it cannot be read. Used where the engine's
// cipher may already be gone (the cache population runs on after a download returns).
std::string sha256OfFile(FileSystem& files, const fs::path& path) {
  auto reader = files.openForReading(path);
  if (!reader) return "";
  RunningChecksum checksum;
  std::vector<char> buffer(CryptoCipher::kChunkSize);
  for (;;) {
    const StatusOr<size_t> n = (*reader)->readSome(buffer.data(), buffer.size());
    if (!n) return "";
    if (*n == 0) return checksum.finalizeHex();
    checksum.update(buffer.data(), *n);
  }
}

// The staging bundle is not usable before every file is in it: a plain write is enough there. What
// stands at the path goes first: it may be a link to a cache entry (a name listed twice), which a
// write through it would change.
Status writeWhole(FileSystem& files, const fs::path& path, std::string_view bytes) {
  (void)files.removeAll(path);
  auto writer = files.createForWriting(path);
  if (!writer) return writer.status();
  if (Status written = (*writer)->write(bytes.data(), bytes.size()); !written.ok()) return written;
  return (*writer)->close();
}

bool isBrotliName(const std::string& name) {
  return name.size() > 3 && name.ends_with(".br");
}

std::string storedNameOf(const std::string& name) {
  return name.ends_with(".br") ? name.substr(0, name.size() - 3) : name;
}

bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// A name that is already the path it resolves to: no empty, "." or ".." step, no leading slash or
// backslash. Only such names can be looked up in an index of paths.
bool isPlainRelative(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view step = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (step.empty() || step == "." || step == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

enum class Walk { Go, Stop };

// Lists `root` and every folder below it that is not reached through a link, handing each entry and
// its '/'-separated path relative to `root` to `visit`, until it says Stop. False when it was stopped
// or a folder could not be listed.
template <typename Visit>
bool walkTree(FileSystem& files, const fs::path& root, Visit visit) {
  bool whole = true;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const auto entries = files.list(relative.empty() ? root : root / relative);
    if (!entries) {
      whole = false;
      continue;
    }
    for (const DirectoryEntry& entry : *entries) {
      std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (visit(path, entry) == Walk::Stop) return false;
      if (entry.isDirectory && !entry.isSymbolicLink) pending.push_back(std::move(path));
    }
  }
  return whole;
}

}  // namespace

struct ManifestDownload::FileJob {
  std::string fileName;
  std::string url;
  std::string hash;
  fs::path destination;
  bool brotli = false;
  std::string cacheName;
  std::optional<std::string> brotliCacheName;  // the entry under the name with ".br", for ".br" names
  std::optional<int64_t> size;                 // of the stored file, when the manifest gives it
};

struct ManifestDownload::Run {
  std::string id;
  std::string version;
  std::string publicKey;
  std::string sessionKey;
  bool encrypted = false;
  int total = 0;
  int64_t maxDownloadBytes = 0;
  // Every file's request and limits, made once: the engine's settings come from its stores, and
  // reading them per file would make the parallel file operations queue up behind one another.
  std::optional<HttpRequest> request;
  DownloadLimits limits;
  // The cache folder's names at the start, when it could be listed: a name not among them is not
  // looked for (an entry another download adds meanwhile is only missed, never wrongly taken).
  std::optional<std::unordered_set<std::string>> cacheNames;
  // The builtin folder's files, read once; absent when they must be looked up one by one.
  std::optional<BuiltinIndex> builtin;
  std::atomic<int64_t> outputBudget{0};
  std::atomic<bool> failed{false};
  std::atomic<int> fromBuiltin{0};
  std::atomic<int> fromCache{0};
  std::atomic<int> downloaded{0};
  // Partial files in use by this download's fresh transfers: the same content listed twice at one
  // URL must not share one.
  Mutex claimMutex;
  std::unordered_set<std::string> claimed LUMOREL_GUARDED_BY(claimMutex);

  bool claim(const std::string& partialName) {
    MutexLock lock(claimMutex);
    return claimed.insert(partialName).second;
  }

  Mutex errorMutex;
  std::exception_ptr firstError LUMOREL_GUARDED_BY(errorMutex);
  Mutex progressMutex;
  int done LUMOREL_GUARDED_BY(progressMutex) = 0;
  int lastPercent LUMOREL_GUARDED_BY(progressMutex) = 0;

  void fail(std::exception_ptr error) {
    MutexLock lock(errorMutex);
    if (!firstError) firstError = std::move(error);
    failed.store(true);
  }
  std::exception_ptr error() {
    MutexLock lock(errorMutex);
    return firstError;
  }
};

int ManifestDownload::queueWidth(unsigned processors) {
  return std::min(64, std::max(8, 2 * static_cast<int>(processors)));
}

ManifestDownload::ManifestDownload(std::shared_ptr<const EngineEnvironment> env,
                                   std::shared_ptr<BundleRegistry> registry, ServiceSession* session,
                                   const CryptoCipher& cipher, Dispatcher& dispatcher, fs::path builtinFolder,
                                   SettingsSource settings, Notify notify, DrawId drawId)
    : envHolder_(std::move(env)),
      registryHolder_(std::move(registry)),
      env_(*envHolder_),
      registry_(*registryHolder_),
      session_(session),
      cipher_(cipher),
      dispatcher_(dispatcher),
      builtinFolder_(std::move(builtinFolder)),
      settings_(std::move(settings)),
      notify_(std::move(notify)),
      drawId_(std::move(drawId)),
      cache_(env_.files(), registry_.layout().cacheFolder()),
      brotli_(env_),
      manifestDownloadQueue_(dispatcher.makeOperationQueue(
          "manifestDownloadQueue", queueWidth(static_cast<unsigned>(std::max(dispatcher.processorCount(), 1))),
          QoS::UserInitiated)) {}

std::string ManifestDownload::expectedHash(const std::string& fileHash, const std::string& publicKey,
                                           const std::string& sessionKey) const {
  if (!publicKey.empty() && !sessionKey.empty()) return cipher_.decryptChecksum(fileHash, publicKey);
  return fileHash;
}

std::optional<fs::path> ManifestDownload::builtinFile(const std::string& storedName,
                                                     const BuiltinIndex* index) const {
  if (builtinFolder_.empty()) return std::nullopt;
  if (index && isPlainRelative(storedName) && !index->contains(storedName)) return std::nullopt;
  try {
    const fs::path file = resolveEntryPath(storedName, builtinFolder_);
    if (!env_.files().isRegularFile(file)) return std::nullopt;
    return file;
  } catch (const SecurePathRefusal&) {
    return std::nullopt;
  }
}

std::optional<ManifestDownload::BuiltinIndex> ManifestDownload::builtinIndex() const {
  BuiltinIndex index;
  if (builtinFolder_.empty()) return index;
  FileSystem& files = env_.files();
  // A folder reached through a link or an entry that cannot be examined would leave the index short.
  const bool whole = walkTree(files, builtinFolder_, [&](const std::string& path, const DirectoryEntry& entry) {
    if (entry.attributesError || (entry.isDirectory && entry.isSymbolicLink)) return Walk::Stop;
    if (entry.isRegularFile) index.insert(path);
    return Walk::Go;
  });
  if (whole || (index.empty() && !files.exists(builtinFolder_))) return index;
  return std::nullopt;
}

bool ManifestDownload::builtinMatches(const std::string& storedName, const std::string& hash,
                                      const BuiltinIndex* index) const {
  const std::optional<fs::path> file = builtinFile(storedName, index);
  return file && equalsNoCase(sha256OfFile(env_.files(), *file), hash);
}

namespace {

// What makes two downloads of a version the same one: the entries in order and the session key.
std::string fingerprintOf(const std::vector<ManifestEntry>& manifest, const std::string& sessionKey) {
  RunningChecksum checksum;
  auto add = [&](const std::optional<std::string>& text) {
    // Each value with its length, so that no two different lists read the same.
    const std::string value = text.value_or("");
    const std::string head = (text ? "+" : "-") + std::to_string(value.size()) + ":";
    checksum.update(head.data(), head.size());
    checksum.update(value.data(), value.size());
  };
  add(sessionKey);
  for (const ManifestEntry& entry : manifest) {
    add(entry.file_name);
    add(entry.file_hash);
    add(entry.download_url);
    add(entry.file_size ? std::optional(std::to_string(*entry.file_size)) : std::nullopt);
  }
  return checksum.finalizeHex();
}

}  // namespace

BundleInfo ManifestDownload::download(const std::vector<ManifestEntry>& manifest, const std::string& version,
                                      const std::string& sessionKey, const std::optional<std::string>& link,
                                      const std::optional<std::string>& comment, Counts* counts) {
  const std::string fingerprint = fingerprintOf(manifest, sessionKey);
  auto mine = std::make_shared<Flight>();
  mine->fingerprint = fingerprint;
  {
    MutexLock lock(flightsMutex_);
    for (;;) {
      const auto under = flights_.find(version);
      if (under == flights_.end()) break;
      const std::shared_ptr<Flight> other = under->second;
      env_.info("downloadManifest waits for the download of " + version + " under way");
      while (!other->landed) flightLanded_.wait(flightsMutex_);
      if (other->fingerprint == fingerprint) {
        env_.info("downloadManifest " + version + " joined the download under way");
        if (other->error) std::rethrow_exception(other->error);
        if (counts) *counts = other->counts;
        return *other->bundle;
      }
    }
    flights_[version] = mine;
  }
  auto land = [&] {
    MutexLock lock(flightsMutex_);
    mine->landed = true;
    flights_.erase(version);
    flightLanded_.notify_all();
  };
  try {
    mine->bundle = downloadOnce(manifest, version, sessionKey, link, comment, &mine->counts);
  } catch (...) {
    mine->error = std::current_exception();
    land();
    throw;
  }
  land();
  if (counts) *counts = mine->counts;
  return *mine->bundle;
}

// Where one download gathers its files before they move under the bundle root, and what it found
// on the way there.
struct ManifestDownload::Staging {
  std::optional<int64_t> free;  // the free space, when it could be read
  int64_t expected = 0;
  std::optional<std::unordered_set<std::string>> cacheNames;
  fs::path bundleFolder;
  std::unique_ptr<TempUnzipFolder> working;
};

// The folders of a staging folder already looked at (for links) and made, so that a thousand files in
// one folder cost one look.
struct ManifestDownload::FolderChecks {
  std::unordered_set<std::string> checked;
  std::unordered_set<std::string> made;
};

// The download in its steps: prepare the staging folder, record the version as downloading, queue
// every file, then install the folder (or record the failure).
BundleInfo ManifestDownload::downloadOnce(const std::vector<ManifestEntry>& manifest, const std::string& version,
                                          const std::string& sessionKey, const std::optional<std::string>& link,
                                          const std::optional<std::string>& comment, Counts* counts) {
  const Settings settings = settings_();
  if (settings.beforeDownload) settings.beforeDownload();
  const std::string id = drawId_();
  env_.info("downloadManifest start " + id);
  Staging staging = prepareStaging(id, manifest.size());
  const fs::path& folder = staging.working->path();

  const BundleInfo downloading(id, version, BundleStatus::DOWNLOADING,
                               formatIso8601Millis(env_.clock().wallMs()), "", link, comment);
  registry_.saveBundleInfo(id, downloading);
  env_.sendStats("download_manifest_start", version);
  notify_(id, 0, true, std::nullopt);

  const std::shared_ptr<Run> run = startRun(id, version, settings.publicKey, sessionKey, manifest.size(), staging);
  queueFiles(manifest, run, folder);
  manifestDownloadQueue_->waitUntilAllFinished();
  return install(*run, folder, staging.bundleFolder, counts);
}

ManifestDownload::Staging ManifestDownload::prepareStaging(const std::string& id, size_t entries) {
  Staging staging;
  staging.expected = std::max(kMinimumExpectedSize, static_cast<int64_t>(entries) * kPerEntrySize);
  staging.free = checkDiskSpace(env_, registry_.layout().documents(), staging.expected);

  FileSystem& files = env_.files();
  // The staging folder is made in the Library folder and moved under the bundle root; partial files
  // and verified files go to the cache.
  refuseLinkedFolders(env_, registry_.layout(), {registry_.layout().library(), registry_.layout().bundleRoot()});
  if (!repairCacheFolderLinks(env_, registry_.layout())) throw CustomError(CustomError::Kind::cannotWrite);
  if (!files.createDirectories(cache_.folder()).ok()) {
    throw CustomError(CustomError::Kind::cannotCreateDirectory);
  }
  staging.cacheNames = tidyCache(env_, cache_);
  // The files are gathered in a temporary folder in the Library folder and moved under the bundle
  // root only when every one is verified: a download cut short (or a killed process) never leaves a
  // half-built folder that the registry would list as this version's bundle. The folders of killed
  // downloads go here, before this one's is made (a program that installs and exits may never see a
  // start-up clean-up), and at the next start; their verified files are in the cache by then.
  staging.bundleFolder = *registry_.layout().bundleDirectory(id);
  const fs::path& library = registry_.layout().library();
  if (const auto listed = files.list(library)) removeStaleTempUnzipFolders(env_, library, *listed);
  auto working =
      TempUnzipFolder::create(files, library, std::string(BundleLayout::kTempUnzipPrefix) + drawSecureAlphanumeric(10));
  if (!working) throw CustomError(CustomError::Kind::cannotCreateDirectory);
  staging.working = std::move(working).value();
  return staging;
}

std::shared_ptr<ManifestDownload::Run> ManifestDownload::startRun(const std::string& id, const std::string& version,
                                                                  const std::string& publicKey,
                                                                  const std::string& sessionKey, size_t entries,
                                                                  Staging& staging) {
  auto run = std::make_shared<Run>();
  run->id = id;
  run->version = version;
  run->publicKey = publicKey;
  run->sessionKey = sessionKey;
  run->encrypted = !publicKey.empty() && !sessionKey.empty();
  run->total = static_cast<int>(entries);
  const int64_t room = staging.free ? *staging.free - staging.expected : kMaxBundleBytes;
  run->maxDownloadBytes = std::max<int64_t>(1, std::min(kMaxBundleBytes, room));
  run->outputBudget = run->maxDownloadBytes;
  run->cacheNames = std::move(staging.cacheNames);
  run->builtin = builtinIndex();
  if (session_) {
    run->request = session_->makeRequest("", "GET", std::nullopt, false);
    run->limits.deadline = kDeadline;
    run->limits.stall = Millis(std::max<int64_t>(1, std::llround(session_->fields().timeout * 1000.0)));
    run->limits.minBytesPerSecond = kMinimumRate;
    run->limits.maxBytes = run->maxDownloadBytes;
  }
  return run;
}

void ManifestDownload::queueFiles(const std::vector<ManifestEntry>& manifest, const std::shared_ptr<Run>& run,
                                  const fs::path& folder) {
  const EntryPathResolver resolver(folder);
  FolderChecks folders;
  for (const ManifestEntry& entry : manifest) {
    std::optional<FileJob> job = jobFor(entry, *run, resolver, folder, folders);
    if (!job) continue;
    manifestDownloadQueue_->addOperation([weak = weak_from_this(), run, job = std::move(*job)] {
      if (auto self = weak.lock()) self->runFile(*run, job);
    });
  }
}

// An entry the download cannot take fails the run (absent); the others are still queued, so that
// every bad entry is logged.
std::optional<ManifestDownload::FileJob> ManifestDownload::jobFor(const ManifestEntry& entry, Run& run,
                                                                  const EntryPathResolver& resolver,
                                                                  const fs::path& folder, FolderChecks& folders) {
  if (!present(entry.file_name) || !present(entry.download_url)) {
    env_.error("Manifest entry is missing file_name or download_url");
    run.fail(std::make_exception_ptr(
        DownloadError(kEntryDomain, 1, "Manifest entry is missing file_name or download_url")));
    return std::nullopt;
  }
  const std::string& name = *entry.file_name;
  if (!present(entry.file_hash)) {
    env_.error("Missing file_hash for manifest entry: " + name);
    run.fail(std::make_exception_ptr(DownloadError(kEntryDomain, 2, "Manifest entry is missing file_hash for " + name)));
    return std::nullopt;
  }
  FileJob job;
  job.fileName = name;
  job.url = *entry.download_url;
  job.brotli = isBrotliName(name);
  job.size = entry.file_size;
  try {
    job.hash = expectedHash(*entry.file_hash, run.publicKey, run.sessionKey);
  } catch (const std::exception& e) {
    env_.error("Checksum decryption failed");
    env_.debug("Bundle: " + run.id + ", File: " + name + ", Error: " + describe(e));
    run.fail(std::current_exception());
    return std::nullopt;
  }
  if (!placeJob(job, run, resolver, folder, folders)) return std::nullopt;
  const std::string leaf = job.destination.filename().string();
  job.cacheName = job.hash + "_" + leaf;
  if (job.brotli) job.brotliCacheName = job.hash + "_" + leaf + ".br";
  return job;
}

// Gives the job its place in the staging folder and makes the folder it goes in; false (the run
// failed) for a name that leaves the folder or a folder that cannot be made.
bool ManifestDownload::placeJob(FileJob& job, Run& run, const EntryPathResolver& resolver, const fs::path& folder,
                                FolderChecks& folders) {
  FileSystem& files = env_.files();
  const std::string& name = job.fileName;
  try {
    job.destination = resolver.resolve(storedNameOf(name));
    // The folder itself is no file; and a link on the way (none is ever written here, but the
    // folder is on disk for anyone to change) would carry the write elsewhere.
    bool linked = EntryPathResolver::textOf(job.destination) == EntryPathResolver::textOf(folder);
    for (fs::path step = job.destination.parent_path();
         !linked && step != folder && step.has_relative_path(); step = step.parent_path()) {
      if (!folders.checked.insert(step.native()).second) break;
      linked = files.isSymbolicLink(step);
    }
    if (linked) throw SecurePathRefusal(SecurePathError::pathTraversal, name);
  } catch (const std::exception& e) {
    env_.error("Invalid manifest file path: " + name);
    env_.sendStats("manifest_path_fail", run.version + ":" + name);
    run.fail(std::current_exception());
    return false;
  }
  if (folders.made.contains(job.destination.parent_path().native())) return true;
  if (Status made = files.createDirectories(job.destination.parent_path()); !made.ok()) {
    env_.error("Manifest file download failed: " + name);
    env_.debug("Bundle: " + run.id + ", File: " + name + ", Error: " + made.message());
    run.fail(std::make_exception_ptr(DownloadError(kDownloadDomain, 2, "Cannot create the folder of " + name)));
    return false;
  }
  folders.made.insert(job.destination.parent_path().native());
  return true;
}

BundleInfo ManifestDownload::install(Run& run, const fs::path& folder, const fs::path& bundleFolder, Counts* counts) {
  FileSystem& files = env_.files();
  const std::string& id = run.id;
  if (!run.failed && !files.isRegularFile(folder / "index.html")) {
    run.fail(std::make_exception_ptr(DownloadError(DownloadError::kDomain, DownloadError::kNoIndexCode,
                                                   "The bundle has no index.html at its root")));
  }
  if (run.failed) {
    registry_.setBundleStatus(id, BundleStatus::ERROR);
    // The files that did arrive are in the cache; the unfinished folder is of no use to anyone.
    (void)files.removeAll(folder);
    if (std::exception_ptr first = run.error()) std::rethrow_exception(first);
    throw DownloadError(kDownloadDomain, 1, "Manifest download failed due to invalid or missing entries");
  }
  if (!files.createDirectories(registry_.layout().bundleRoot()).ok() || !files.rename(folder, bundleFolder).ok()) {
    env_.error("File not moved");
    env_.debug("Source: " + folder.string() + ", Dest: " + bundleFolder.string());
    registry_.setBundleStatus(id, BundleStatus::ERROR);
    (void)files.removeAll(folder);
    throw CustomError(CustomError::Kind::cannotUnflat);
  }
  registry_.setBundleStatus(id, BundleStatus::PENDING);
  const BundleInfo done = registry_.getBundleInfo(id);
  env_.sendStats("download_manifest_complete", run.version);
  notify_(id, 100, false, done);
  env_.info("downloadManifest files " + std::to_string(run.fromBuiltin.load()) + " builtin, " +
            std::to_string(run.fromCache.load()) + " cached, " + std::to_string(run.downloaded.load()) +
            " downloaded " + id);
  env_.info("downloadManifest done " + id);
  if (counts) *counts = Counts{run.fromBuiltin.load(), run.fromCache.load(), run.downloaded.load()};
  return done;
}

void ManifestDownload::runFile(Run& run, const FileJob& job) {
  if (run.failed.load()) return;
  try {
    switch (obtain(run, job)) {
      case 0:
        ++run.fromBuiltin;
        break;
      case 1:
        ++run.fromCache;
        break;
      default:
        ++run.downloaded;
        break;
    }
    MutexLock lock(run.progressMutex);
    ++run.done;
    const int percent = 10 + (static_cast<int>(static_cast<int64_t>(run.done) * 100 / run.total) * 60) / 100;
    if (percent > run.lastPercent) {
      run.lastPercent = percent;
      notify_(run.id, percent, false, std::nullopt);
    }
  } catch (const std::exception& e) {
    run.fail(std::current_exception());
    env_.error("Manifest file download failed: " + job.fileName);
    env_.debug("Bundle: " + run.id + ", File: " + job.fileName + ", Error: " + describe(e));
  }
}

int ManifestDownload::obtain(Run& run, const FileJob& job) {
  if (const auto builtin = builtinFile(storedNameOf(job.fileName), run.builtin ? &*run.builtin : nullptr);
      builtin && equalsNoCase(sha256OfFile(env_.files(), *builtin), job.hash)) {
    const Status copied = env_.files().copyFile(*builtin, job.destination);
    if (copied.ok()) {
      env_.info("downloadManifest " + job.fileName + " using builtin file " + run.id);
      return 0;
    }
    env_.debug("Builtin copy failed: " + copied.message());
  }
  if (equalsNoCase(job.hash, ManifestCache::kEmptySha256)) {
    // The content is known from its hash. Fetching it would not even work for an encrypted bundle,
    // where decrypting to nothing counts as a failure.
    const Status written = writeWhole(env_.files(), job.destination, "");
    if (written.ok()) {
      env_.info("downloadManifest " + job.fileName + " is empty " + run.id);
      return 1;
    }
    env_.debug("Empty file not written: " + written.message());
  }
  for (const std::optional<std::string>& name : {std::optional(job.cacheName), job.brotliCacheName}) {
    if (!name || (run.cacheNames && !run.cacheNames->contains(*name))) continue;
    // The tidying pass has just listed the name as a plain file of the cache; copyOut refuses it all
    // the same if it is something else by now.
    std::optional<int64_t> size;
    if (run.cacheNames) {
      size = cache_.listedEntrySize(job.hash, *name);
      if (!size) continue;
    } else if (!cache_.counts(job.hash, *name)) {
      continue;
    }
    const Status taken = cache_.copyOut(*name, job.hash, job.destination, size);
    if (taken.ok()) {
      env_.info("downloadManifest " + job.fileName + " copy from cache " + run.id);
      return 1;
    }
    if (taken.code() == StatusCode::kDataLoss) {
      logUntrustedCacheEntry(env_, "Error: " + taken.message());
    } else {
      env_.debug("Cache copy failed (likely OS eviction): " + taken.message());
    }
  }
  fetch(run, job);
  return 2;
}

void ManifestDownload::fileStats(const std::string& action, const Run& run, const FileJob& job) const {
  env_.sendStats(action, run.version + ":" + job.fileName);
}

// The partial file one fetch writes, with the lock that makes it the only writer.
struct ManifestDownload::PartialFile {
  std::string name;  // the name of the file's own partial file, which `path` may differ from
  fs::path path;
  bool begun = false;  // an earlier attempt left bytes in it
  std::unique_ptr<FileLock> lock;
};

// The files a fetch made on the way that are not the placed file.
struct ManifestDownload::WorkFiles {
  FileSystem& files;
  fs::path partial;
  bool held = false;  // the file came in memory: the partial file is not this fetch's to remove
  std::optional<fs::path> work;

  void drop() const {
    if (!held) (void)files.removeAll(partial);
    if (work) (void)files.removeAll(*work);
  }
};

// The fetch in its steps: take a partial file, bring the bytes into it (or into memory), decrypt and
// decode them into place, and keep the file only when its hash is the expected one.
void ManifestDownload::fetch(Run& run, const FileJob& job) {
  if (!isHttpUrl(job.url) || !session_ || !run.request) {
    throw DownloadError(kDownloadDomain, 1,
                        "Invalid manifest download URL for file " + job.fileName + ": " + job.url);
  }
  const PartialFile partial = takePartialFile(run, job);
  Arrival arrival = receive(run, job, partial);
  WorkFiles leftovers{env_.files(), partial.path, arrival.held.has_value(), std::nullopt};
  const std::string computed = place(run, job, arrival, leftovers);
  keepIfExpected(run, job, computed, leftovers);
}

ManifestDownload::PartialFile ManifestDownload::takePartialFile(Run& run, const FileJob& job) {
  FileSystem& files = env_.files();
  PartialFile partial;
  partial.name = ManifestCache::partialName(job.hash, job.url);
  partial.path = cache_.folder() / partial.name;
  // One writer per partial file. A file begun earlier is locked across calls and processes; a fresh one
  // (mostly held in memory) is claimed within this download. The same content listed twice at one URL
  // gets a partial file of its own.
  partial.begun = files.fileSize(partial.path).value_or(0) > 0;
  const auto hold = [&files](const fs::path& path) -> std::unique_ptr<FileLock> {
    auto held = files.tryLock(path, true);
    if (!held) return nullptr;
    return std::move(held).value();
  };
  partial.lock = partial.begun ? hold(partial.path) : nullptr;
  if (partial.begun ? !partial.lock : !run.claim(partial.name)) {
    partial.path = cache_.folder() / ("partial_" + randomUuidText() + ".tmp");
    if (partial.begun) partial.lock = hold(partial.path);
  }
  return partial;
}

ManifestDownload::Arrival ManifestDownload::receive(Run& run, const FileJob& job, const PartialFile& partial) {
  FileSystem& files = env_.files();
  // A plain file is hashed as it arrives, so it is not read again; a Brotli or encrypted one is
  // hashed as it is decoded.
  try {
    // Measured again under the lock: the file may have grown meanwhile. One of a random name (a second
    // copy of the same content) starts empty, and so does a fresh one.
    const int64_t already =
        partial.begun && partial.path.filename() == partial.name ? files.fileSize(partial.path).value_or(0) : 0;
    return transfer(run, job, partial.path, already, !job.brotli && !run.encrypted, !run.encrypted);
  } catch (...) {
    // An answer without a byte (a refusal, a connection that never opened) leaves nothing to resume.
    if (files.fileSize(partial.path).value_or(0) == 0) (void)files.removeAll(partial.path);
    throw;
  }
}

// Puts the arrived file at its destination, decrypted and decoded; returns its SHA-256.
std::string ManifestDownload::place(Run& run, const FileJob& job, Arrival& arrival, WorkFiles& leftovers) {
  FileSystem& files = env_.files();
  std::optional<std::string> computed = std::move(arrival.digest);
  fs::path data = leftovers.partial;
  if (run.encrypted) {
    computed = decryptCopy(run, job, leftovers);
    data = *leftovers.work;
  }
  if (job.brotli) {
    try {
      return arrival.held ? brotli_.decode(std::string_view(*arrival.held), job.destination, job.fileName,
                                           run.outputBudget, job.size)
                          : brotli_.decode(data, job.destination, job.fileName, run.outputBudget, job.size);
    } catch (...) {
      leftovers.drop();
      fileStats("download_manifest_brotli_fail", run, job);
      throw;
    }
  }
  if (arrival.held) {
    if (Status written = writeWhole(files, job.destination, *arrival.held); !written.ok()) {
      (void)files.removeAll(job.destination);
      throw DownloadError(kDownloadDomain, 2, "Cannot place " + job.fileName + ": " + written.message());
    }
    return *computed;
  }
  if (Status moved = moveFileInto(files, data, job.destination); !moved.ok()) {
    leftovers.drop();
    throw DownloadError(kDownloadDomain, 2, "Cannot place " + job.fileName + ": " + moved.message());
  }
  return computed ? *computed : cipher_.calcChecksum(job.destination.string());
}

// Decrypts a copy of the partial file (the partial file stays for a retry); returns the SHA-256 of
// the decrypted file when the cipher computed it.
std::optional<std::string> ManifestDownload::decryptCopy(Run& run, const FileJob& job, WorkFiles& leftovers) {
  leftovers.work = cache_.folder() / ("work_" + randomUuidText() + "_" + job.destination.filename().string());
  try {
    if (Status copied = leftovers.files.copyFile(leftovers.partial, *leftovers.work); !copied.ok())
      throw std::runtime_error(copied.message());
    return cipher_.decryptFile(leftovers.work->string(), run.publicKey, run.sessionKey, run.version);
  } catch (...) {
    leftovers.drop();
    env_.sendStats("decrypt_fail", run.version);
    throw;
  }
}

void ManifestDownload::keepIfExpected(Run& run, const FileJob& job, const std::string& computed,
                                      const WorkFiles& leftovers) {
  cipher_.logChecksumInfo("Calculated checksum", computed);
  cipher_.logChecksumInfo("Expected checksum", job.hash);
  if (equalsNoCase(computed, job.hash)) {
    if (Status added = cache_.copyIn(job.destination, job.hash, job.cacheName); !added.ok())
      env_.debug("Cache copy failed: " + added.message());
    leftovers.drop();
    env_.info("Manifest file downloaded and cached");
    return;
  }
  (void)env_.files().removeAll(job.destination);
  leftovers.drop();
  env_.error("Manifest file checksum mismatch");
  env_.debug("Bundle: " + run.id + ", File: " + job.fileName + ", Brotli: " +
             (job.brotli ? "true" : "false") + ", Encrypted: " + (run.encrypted ? "true" : "false"));
  fileStats("download_manifest_checksum_fail", run, job);
  throw DownloadError("ChecksumError", 1,
                      "Computed checksum is not equal to required checksum (" + computed +
                          " != " + job.hash + ") for file " + job.fileName + " at url " + job.url);
}

ManifestDownload::Arrival ManifestDownload::transfer(Run& run, const FileJob& job, const fs::path& partial,
                                                    int64_t already, bool digest, bool hold) {
  FileSystem& files = env_.files();
  const std::string& name = job.fileName;
  HttpRequest request = *run.request;
  request.url = job.url;
  if (hold) request.holdBodyBytes = kHoldBytes;

  // At most two requests: a resumed one answered from another offset is repeated once from the start.
  for (int round = 0;; ++round) {
    RunningChecksum checksum;
    int64_t seen = 0;
    DownloadObserver observe;
    if (digest) {
      observe = [&](const char* data, size_t size) {
        checksum.update(data, size);
        seen += static_cast<int64_t>(size);
      };
    }
    DownloadRequestResult result = session_->performDownload(
        request, "downloadManifestFile " + name, partial, already, run.limits, nullptr, nullptr, observe);
    const std::optional<int> code = result.error ? std::optional(result.error->code) : std::nullopt;
    const int status = result.response ? result.response->status : 0;
    auto storedForRetry = [&] {
      if (files.fileSize(partial).value_or(0) > 0) env_.info("Stored partial download for retry");
    };

    if (already > 0 && status == 416) {
      // The earlier attempt had every byte; the checksum decides whether they are the right ones.
      env_.info("Range not satisfiable, using existing partial " + name);
      return {};
    }
    if (round == 0 && already > 0 && code == http_error_code::kBadRange) {
      (void)files.removeAll(partial);
      already = 0;
      continue;
    }
    if (result.timedOut) {
      storedForRetry();
      fileStats("download_manifest_file_fail", run, job);
      throw DownloadError(DownloadError::kUrlDomain, DownloadError::kTimedOutCode,
                          "Timed out downloading manifest file " + name + " at url " + job.url);
    }
    if (result.error) {
      if (code == http_error_code::kTooLarge || code == http_error_code::kCannotWrite) {
        (void)files.removeAll(partial);
      } else {
        storedForRetry();
      }
      fileStats("download_manifest_file_fail", run, job);
      env_.error("Manifest file download network error");
      env_.debug("Bundle: " + run.id + ", File: " + name + ", Error: " + result.error->description);
      throw DownloadError(result.error->domain, result.error->code, result.error->description);
    }
    if (status < 200 || status > 299) {
      fileStats("download_manifest_file_fail", run, job);
      throw DownloadError("StatusCodeError", status,
                          "Failed to fetch. Status code (" + std::to_string(status) + ") invalid for file " +
                              name + " at url " + job.url);
    }
    if (result.response->bodyHeld) {
      return {digest ? std::optional(checksum.finalizeHex()) : std::nullopt, std::move(result.response->body)};
    }
    if (!result.fileURL) {
      throw DownloadError(kDownloadDomain, 3,
                          "Manifest file response was empty for " + name + " at url " + job.url);
    }
    // A resumed file's first part arrived in an earlier attempt: that one is read from the disk.
    if (!digest || files.fileSize(partial) != seen) return {};
    return {checksum.finalizeHex(), std::nullopt};
  }
}

std::vector<ManifestEntry> ManifestDownload::missingFiles(const std::vector<ManifestEntry>& manifest,
                                                          const std::string& sessionKey) const {
  const std::string publicKey = settings_().publicKey;
  const std::optional<BuiltinIndex> builtin = builtinIndex();
  const BuiltinIndex* index = builtin ? &*builtin : nullptr;
  std::vector<ManifestEntry> missing;
  for (const ManifestEntry& entry : manifest) {
    if (!present(entry.file_name) || !present(entry.file_hash)) {
      missing.push_back(entry);
      continue;
    }
    std::string hash;
    try {
      hash = expectedHash(*entry.file_hash, publicKey, sessionKey);
    } catch (const std::exception& e) {
      env_.error("Checksum decryption failed while checking missing manifest files");
      env_.debug("File: " + entry.file_name.value_or("unknown") + ", Error: " + describe(e));
      missing.push_back(entry);
      continue;
    }
    const std::string& name = *entry.file_name;
    if (equalsNoCase(hash, ManifestCache::kEmptySha256) || builtinMatches(storedNameOf(name), hash, index)) continue;
    const bool shortHash = (hash.size() == 8 || hash.size() == 64) && crypto_encoding::isHex(hash);
    const auto cached = [&](const std::string& n) {
      const std::optional<std::string> entryName = ManifestCache::entryName(hash, n);
      return entryName && cache_.counts(hash, *entryName);
    };
    if (shortHash && (cached(storedNameOf(name)) || (isBrotliName(name) && cached(name)))) continue;
    missing.push_back(entry);
  }
  return missing;
}

Json ManifestDownload::missingFilesResult(const std::vector<ManifestEntry>& manifest,
                                          const std::string& sessionKey) const {
  const std::vector<ManifestEntry> missing = missingFiles(manifest, sessionKey);
  const int total = static_cast<int>(manifest.size());
  const int missingCount = static_cast<int>(missing.size());
  return Json{{"missing", manifestToJson(missing)},
              {"total", total},
              {"missingCount", missingCount},
              {"reusableCount", total - missingCount}};
}

void ManifestDownload::populateCache(const std::string& id,
                                     const std::optional<std::vector<ManifestEntry>>& manifest) const {
  FileSystem& files = env_.files();
  const std::optional<fs::path> folder = registry_.layout().bundleDirectory(id);
  if (!folder || !files.isDirectory(*folder)) {
    env_.debug("Skip delta cache population: bundle dir missing");
    return;
  }
  if (!repairCacheFolderLinks(env_, registry_.layout()) || !files.createDirectories(cache_.folder())) {
    env_.debug("Skip delta cache population: failed to create cache dir");
    return;
  }
  struct LookupEntry {
    std::string hash;
    std::string originalFileName;
  };
  std::map<std::string, LookupEntry> lookup;
  if (manifest) {
    for (const ManifestEntry& entry : *manifest) {
      if (!present(entry.file_name) || !entry.file_hash || !ManifestCache::isSha256Hex(*entry.file_hash))
        continue;
      lookup[storedNameOf(*entry.file_name)] = {*entry.file_hash, *entry.file_name};
    }
  }
  // An archive's thousands of files mostly have no builtin twin: one walk of the builtin folder
  // answers for all of them instead of a failed lookup each.
  const std::optional<BuiltinIndex> builtin = builtinIndex();
  const BuiltinIndex* index = builtin ? &*builtin : nullptr;
  walkTree(files, *folder, [&](const std::string& path, const DirectoryEntry& entry) {
    if (entry.isSymbolicLink || entry.isDirectory || !entry.isRegularFile) return Walk::Go;
    const fs::path file = *folder / path;
    const auto known = lookup.find(path);
    const std::string hash = known != lookup.end() ? known->second.hash : sha256OfFile(files, file);
    if (hash.empty() || builtinMatches(path, hash, index)) return Walk::Go;
    if (known != lookup.end() && known->second.originalFileName != path &&
        builtinMatches(known->second.originalFileName, hash, index)) {
      return Walk::Go;
    }
    const std::optional<std::string> name = ManifestCache::entryName(hash, path);
    if (name && !cache_.copyIn(file, hash, *name).ok()) env_.debug("Delta cache copy failed: " + file.string());
    return Walk::Go;
  });
}

}  // namespace lumorel
