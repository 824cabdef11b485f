#pragma once
// Builds a bundle folder file by file from a manifest: every file the device already has — in the
// builtin bundle or in the content-addressed cache — is copied, the rest is downloaded in parallel on
// the engine's manifestDownloadQueue, each verified against its expected SHA-256 before it is
// accepted and then added to the cache. Downloads may be Brotli copies (".br" names) and may be
// encrypted with the bundle's session key. Blocking: callers run it on a background thread; progress
// goes to the main queue.
//
// A download cut off or killed keeps what arrived in a partial file in the cache folder, named by the
// file's hash and URL, and the next download of the same file resumes it with a byte range (for an
// hour; older partial files are removed at the start of each manifest download). The first failing
// file fails the bundle: the files still queued are skipped, and the record is stored as ERROR.
//
// Also answers, from the same matching rules, which files of a manifest are missing on this device,
// and fills the cache from a bundle installed as an archive so that later manifests can reuse it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "LumorelPlugin/bundle/archive_download.h"
#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/manifest/brotli_file.h"
#include "LumorelPlugin/manifest/manifest_cache.h"
#include "LumorelPlugin/service/manifest_entry.h"
#include "LumorelPlugin/service/service_session.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class BundleRegistry;
class EntryPathResolver;

// Where the files of one manifest download came from.
struct ManifestFileCounts {
  int builtin = 0;
  int cached = 0;
  int downloaded = 0;
};

class ManifestDownload : public std::enable_shared_from_this<ManifestDownload> {
 public:
  // Small files are taken in memory: the partial file is written only for a larger file or a
  // transfer cut short, which the next attempt resumes.
  static constexpr int64_t kHoldBytes = 1024 * 1024;
  // The engine values read at the start of each call, and progress as for an archive download.
  using Settings = ArchiveDownload::Settings;
  using SettingsSource = ArchiveDownload::SettingsSource;
  using Notify = ArchiveDownload::Notify;
  using DrawId = ArchiveDownload::DrawId;
  using Counts = ManifestFileCounts;

  // The expected size of a manifest download: max(kMinimumExpectedSize, entries x kPerEntrySize).
  static constexpr int64_t kMinimumExpectedSize = 52428800;
  static constexpr int64_t kPerEntrySize = 102400;
  // The most bytes one bundle's files may take once decompressed, like the largest archive accepted:
  // a Brotli stream that inflates past it (or past the free space less the expected size) fails.
  static constexpr int64_t kMaxBundleBytes = int64_t{1} << 30;
  static constexpr Millis kDeadline = std::chrono::minutes(30);
  static constexpr int64_t kMinimumRate = 1024;

  // min(64, max(8, 2 x processors)): the copies from the builtin bundle and the cache run this wide;
  // the HTTP client keeps the transfers to one host within its own bound, whatever the width.
  static int queueWidth(unsigned processors);

  // `session` may be null (no HTTP client): then only files on the device can be used. `builtinFolder`
  // is empty when the app has no builtin bundle. The session, cipher and dispatcher must outlive the
  // object; the environment and registry are shared with the cache population, which may still be
  // running when the engine goes.
  ManifestDownload(std::shared_ptr<const EngineEnvironment> env, std::shared_ptr<BundleRegistry> registry,
                   ServiceSession* session, const CryptoCipher& cipher, Dispatcher& dispatcher,
                   std::filesystem::path builtinFolder, SettingsSource settings, Notify notify,
                   DrawId drawId);

  // Throws the first file's failure (DownloadError in the domains "ManifestEntryError",
  // "ManifestDownloadError", "StatusCodeError", "ChecksumError", "BrotliDecompressionError",
  // "NSURLErrorDomain" or the client's), CustomError (disk space, decryption) or SecurePathRefusal,
  // after storing the ERROR record.
  //
  // One download per version at a time: a call for a version already downloading waits for it. The
  // same manifest (and session key) then takes that download's outcome, its record or its failure;
  // another manifest under the same version name is downloaded once the first has ended. (Two
  // downloads of one file would write one partial file from two places; and the automatic cycle
  // and a page's download() of the same release would make two records of it.)
  BundleInfo download(const std::vector<ManifestEntry>& manifest, const std::string& version,
                      const std::string& sessionKey, const std::optional<std::string>& link,
                      const std::optional<std::string>& comment, Counts* counts = nullptr);

  std::vector<ManifestEntry> missingFiles(const std::vector<ManifestEntry>& manifest,
                                          const std::string& sessionKey) const;
  // {"missing": [entry maps], "total": n, "missingCount": m, "reusableCount": n - m}.
  Json missingFilesResult(const std::vector<ManifestEntry>& manifest, const std::string& sessionKey) const;

  // Links the files of an installed bundle into the cache (the engine runs it on its population
  // queue, holding this object weakly); the hashes come from the manifest when one is given, else
  // they are computed.
  void populateCache(const std::string& id, const std::optional<std::vector<ManifestEntry>>& manifest) const;

  const ManifestCache& cache() const { return cache_; }

 private:
  struct Run;
  struct FileJob;

  // A download under way, by version name; it leaves the map when it ends.
  struct Flight {
    std::string fingerprint;
    bool landed = false;
    std::optional<BundleInfo> bundle;
    std::exception_ptr error;
    Counts counts;
  };
  BundleInfo downloadOnce(const std::vector<ManifestEntry>& manifest, const std::string& version,
                          const std::string& sessionKey, const std::optional<std::string>& link,
                          const std::optional<std::string>& comment, Counts* counts);
  // The steps of one download, in order.
  struct Staging;
  struct FolderChecks;
  Staging prepareStaging(const std::string& id, size_t entries);
  std::shared_ptr<Run> startRun(const std::string& id, const std::string& version, const std::string& publicKey,
                                const std::string& sessionKey, size_t entries, Staging& staging);
  void queueFiles(const std::vector<ManifestEntry>& manifest, const std::shared_ptr<Run>& run,
                  const std::filesystem::path& folder);
  std::optional<FileJob> jobFor(const ManifestEntry& entry, Run& run, const EntryPathResolver& resolver,
                                const std::filesystem::path& folder, FolderChecks& folders);
  bool placeJob(FileJob& job, Run& run, const EntryPathResolver& resolver, const std::filesystem::path& folder,
                FolderChecks& folders);
  // Moves the verified folder under the bundle root, or stores the ERROR record and throws the failure.
  BundleInfo install(Run& run, const std::filesystem::path& folder, const std::filesystem::path& bundleFolder,
                     Counts* counts);

  std::string expectedHash(const std::string& fileHash, const std::string& publicKey,
                           const std::string& sessionKey) const;
  // The relative paths of the builtin folder's regular files.
  using BuiltinIndex = std::unordered_set<std::string>;
  // With an index, a plain relative name it lacks is answered without asking the disk.
  std::optional<std::filesystem::path> builtinFile(const std::string& storedName,
                                                   const BuiltinIndex* index = nullptr) const;
  bool builtinMatches(const std::string& storedName, const std::string& hash,
                      const BuiltinIndex* index = nullptr) const;
  // The relative paths of the builtin folder's regular files, read in one walk; absent when the walk
  // could not be complete (an unreadable folder, a folder reached through a link), and the folder
  // is then asked file by file.
  std::optional<BuiltinIndex> builtinIndex() const;
  void runFile(Run& run, const FileJob& job);
  // Returns where the file came from: 0 builtin, 1 cache, 2 network.
  int obtain(Run& run, const FileJob& job);
  void fetch(Run& run, const FileJob& job);
  // What a transfer brought: the file in its partial file, or (a small fresh one) in memory.
  struct Arrival {
    // The SHA-256 of the whole file, when it was computed on the way in.
    std::optional<std::string> digest;
    std::optional<std::string> held;
  };
  // Brings the file into `partial` (holding `already` bytes of it), or with `hold` a small fresh one
  // into memory; with `digest`, computes its SHA-256 when every byte of it came in this call.
  Arrival transfer(Run& run, const FileJob& job, const std::filesystem::path& partial, int64_t already, bool digest,
                   bool hold);
  // The steps of one fetch, in order.
  struct PartialFile;
  struct WorkFiles;
  PartialFile takePartialFile(Run& run, const FileJob& job);
  Arrival receive(Run& run, const FileJob& job, const PartialFile& partial);
  std::string place(Run& run, const FileJob& job, Arrival& arrival, WorkFiles& leftovers);
  std::optional<std::string> decryptCopy(Run& run, const FileJob& job, WorkFiles& leftovers);
  void keepIfExpected(Run& run, const FileJob& job, const std::string& computed, const WorkFiles& leftovers);
  void fileStats(const std::string& action, const Run& run, const FileJob& job) const;

  std::shared_ptr<const EngineEnvironment> envHolder_;
  std::shared_ptr<BundleRegistry> registryHolder_;
  const EngineEnvironment& env_;
  BundleRegistry& registry_;
  ServiceSession* session_;
  const CryptoCipher& cipher_;
  Dispatcher& dispatcher_;
  std::filesystem::path builtinFolder_;
  SettingsSource settings_;
  Notify notify_;
  DrawId drawId_;
  ManifestCache cache_;
  BrotliFileDecoder brotli_;
  OperationQueuePtr manifestDownloadQueue_;
  Mutex flightsMutex_;
  std::condition_variable_any flightLanded_;
  std::map<std::string, std::shared_ptr<Flight>> flights_ LUMOREL_GUARDED_BY(flightsMutex_);
};

}  // namespace lumorel
