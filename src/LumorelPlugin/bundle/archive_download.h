#pragma once
// Fetches one bundle delivered as a single ZIP archive, decrypts it when the service encrypted it,
// checksums it, unpacks it into a new bundle folder and registers it as PENDING. Blocking: callers run
// it on a background thread; progress goes to the main queue.
//
// The body streams from the socket into a file and never sits in memory. Each call draws a fresh bundle
// id, so concurrent downloads never share working files; a cut-off transfer keeps what arrived in its
// partial file, and a partial file that already holds bytes for the same version is resumed with a
// byte range.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/bundle/archive_extraction.h"
#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/bundle_layout.h"
#include "LumorelPlugin/bundle/crypto_cipher.h"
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

  // The archive download's expected size; twice this must be free before a request is sent.
  static constexpr int64_t kExpectedSize = 52428800;
  // Appending a resumed body to the partial file goes in pieces of this size.
  static constexpr std::size_t kMergeChunk = 262144;

  // Every reference must outlive the object. drawId defaults to the secure ten-character draw.
  ArchiveDownload(const EngineEnvironment& env, BundleRegistry& registry, ServiceSession& session,
                  const CryptoCipher& cipher, const ArchiveExtraction& extraction, SettingsSource settings,
                  Notify notify, DrawId drawId = nullptr);

  // Throws DownloadError, CustomError (disk space, decryption, extraction), ZipError or
  // std::runtime_error (disk failures during extraction).
  BundleInfo download(const std::string& url, const std::string& version, const std::string& sessionKey,
                      const std::optional<std::string>& link, const std::optional<std::string>& comment);

  // Throws CustomError::insufficientDiskSpace when less than twice `required` is free.
  void checkDiskSpace(int64_t required) const;

 private:
  void prepareWorkingFiles(const std::string& id, const std::string& version) const;
  int64_t partialSize(const std::string& id) const;
  // Moves a received body into the partial file: appended at `already` for a resumed answer,
  // replacing it otherwise. Throws std::runtime_error.
  void mergeBody(const fs::path& body, const fs::path& partial, int64_t already,
                 const std::optional<HttpResponse>& response) const;
  void keepPartialBody(const DownloadRequestResult& result, const fs::path& partial, int64_t already) const;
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
