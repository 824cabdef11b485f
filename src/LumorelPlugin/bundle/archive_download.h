#pragma once
// Fetches one bundle delivered as a single ZIP archive, decrypts it when the service encrypted it,
// checksums it, unpacks it into a new bundle folder and registers it as PENDING. Blocking: callers run
// it on a background thread; progress goes to the main queue.
//
// The body streams from the socket straight into the partial file and never sits in memory. Each
// call draws a fresh bundle id; a cut-off, stalled or killed transfer keeps what arrived in its partial
// file, and the next call for the same version from the same URL takes that file over (renaming it to
// its own id) and resumes it with a byte range. A partial file is locked (flock) by the call using it,
// so two calls never write the same file.
//
// Time: a transfer fails when fewer than kMinimumRate bytes a second arrive over `timeout` seconds
// (the engine's responseTimeout), and in any case after kDeadline. Size: the archive may not grow
// beyond the announced length, kMaxArchiveSize, or the free space less kExpectedSize; past that the
// partial file is removed, giving the space back.
//
// The archive's checksum is decided on (the caller's Acceptance) before anything is unpacked, and the
// unpacked folder must hold an index.html, or the download fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/bundle/archive_extraction.h"
#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/bundle_layout.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "LumorelPlugin/service/service_session.h"

namespace lumorel {

class BundleRegistry;

class ArchiveDownload {
 public:
  // The engine values read at the start of each call.
  struct Settings {
    std::string publicKey;
    std::function<void()> beforeDownload;
  };
  using SettingsSource = std::function<Settings()>;
  // The engine's notifyDownload (which marshals to the main queue).
  using Notify = std::function<void(const std::string& id, int percent, bool ignoreMultipleOfTen,
                                    const std::optional<BundleInfo>& bundle)>;
  using DrawId = std::function<std::string()>;
  // Called with the version and the archive's SHA-256 (hex) before it is unpacked; throws to refuse
  // the archive, which is then removed with its record. True: the checksum was the one announced, so
  // the archive is byte for byte the publisher's and its entries need no CRC-32 check of their own.
  using Acceptance = std::function<bool(const std::string& version, const std::string& checksum)>;

  // The archive download's expected size; twice this must be free before a request is sent.
  static constexpr int64_t kExpectedSize = 52428800;
  // The largest archive accepted, whatever the server announces: 1 GiB.
  static constexpr int64_t kMaxArchiveSize = int64_t{1} << 30;
  // Below this average rate over `timeout` seconds a transfer counts as stalled.
  static constexpr int64_t kMinimumRate = 1024;
  // No single transfer runs longer than this; what arrived is resumed by the next attempt.
  static constexpr Millis kDeadline = std::chrono::minutes(30);

  // Every reference must outlive the object. drawId defaults to the secure ten-character draw.
  ArchiveDownload(const EngineEnvironment& env, BundleRegistry& registry, ServiceSession& session,
                  const CryptoCipher& cipher, const ArchiveExtraction& extraction, SettingsSource settings,
                  Notify notify, DrawId drawId = nullptr);

  // Throws DownloadError, CustomError (disk space, decryption, extraction), ZipError or
  // std::runtime_error (disk failures during extraction).
  BundleInfo download(const std::string& url, const std::string& version, const std::string& sessionKey,
                      const std::optional<std::string>& link, const std::optional<std::string>& comment,
                      const Acceptance& accept = nullptr);

  // Throws CustomError::insufficientDiskSpace when less than twice `required` is free; returns the
  // free space when it could be read.
  std::optional<int64_t> checkDiskSpace(int64_t required) const;

 private:
  // The steps of one download, in order; each throws what download() throws, having stored the ERROR
  // record (or, for a refused archive, removed it).
  struct Attempt;
  void begin(Attempt& attempt) const;
  void receive(Attempt& attempt) const;
  // Returns the archive's SHA-256 (of the decrypted archive when it was encrypted).
  std::string decryptAndDigest(Attempt& attempt) const;
  ZipEntryCheck acceptArchive(const Attempt& attempt, const std::string& checksum, const Acceptance& accept) const;
  BundleInfo unpack(const Attempt& attempt, const std::string& checksum, ZipEntryCheck entryCheck) const;
  void unzipFailed(const Attempt& attempt, const std::string& checksum, const std::string& description) const;

  // Renames the working files of an earlier attempt at the same version and URL to `id`'s names and
  // holds its partial file in `lock`; false when there is none free to take.
  bool takeOverEarlierAttempt(const std::string& id, const std::string& version, const std::string& url,
                              std::unique_ptr<FileLock>& lock) const;
  void prepareWorkingFiles(const std::string& id, const std::string& version, const std::string& url) const;
  int64_t partialSize(const std::string& id) const;
  // Runs the transfer into the partial file (resumed from `already`); throws DownloadError.
  void transfer(const std::string& url, const std::string& version, const fs::path& partial, int64_t already,
                int64_t maxBytes, const DownloadObserver& observe) const;
  void deleteWorkingFiles(const std::string& id) const;
  BundleInfo record(const std::string& id, const std::string& version, BundleStatus status,
                    const std::string& checksum, const std::optional<std::string>& link,
                    const std::optional<std::string>& comment) const;

  const EngineEnvironment& env_;
  BundleRegistry& registry_;
  ServiceSession& session_;
  const CryptoCipher& cipher_;
  const ArchiveExtraction& extraction_;
  SettingsSource settings_;
  Notify notify_;
  DrawId drawId_;
};

}  // namespace lumorel
