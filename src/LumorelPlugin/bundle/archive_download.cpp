#include "LumorelPlugin/bundle/archive_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "LumorelPlugin/bundle/bundle_registry.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/bundle/running_checksum.h"
#include "LumorelPlugin/service/user_agent.h"

namespace lumorel {
namespace {

// Only the service's http and https URLs are fetched: a file: or custom scheme could make the engine
// read local files (or anything a URL handler reaches) as if they were a downloaded bundle.
bool isHttpUrl(const std::string& url) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

std::string describe(const std::exception& e) {
  if (auto* custom = dynamic_cast<const CustomError*>(&e)) return custom->description();
  return e.what();
}

// Appends `body` to the open descriptor, in fixed pieces.
void appendFile(const fs::path& body, int out, std::size_t chunk) {
  const int in = ::open(body.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("Cannot open " + body.string() + ": " + std::strerror(errno));
  std::vector<char> buffer(chunk);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(in);
      throw std::runtime_error("Cannot read " + body.string() + ": " + reason);
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const std::string reason = std::strerror(errno);
        ::close(in);
        throw std::runtime_error("Cannot append to the partial download: " + reason);
      }
      done += w;
    }
  }
  ::close(in);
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

void ArchiveDownload::prepareWorkingFiles(const std::string& id, const std::string& version) const {
  const BundleLayout& layout = registry_.layout();
  const fs::path partial = *layout.partialDownloadFile(id);
  const fs::path progress = *layout.downloadProgressFile(id);
  FileSystem& files = env_.files();

  const std::string recorded = files.readFile(progress).value_or("nil");
  if (recorded != version) {
    std::string error;
    if (!files.removeAll(partial, &error)) {
      env_.error("Could not delete temp data file");
      env_.debug("Path: " + partial.string() + ", Error: " + error);
    }
    error.clear();
    if (!files.removeAll(progress, &error)) {
      env_.error("Could not delete update info file");
      env_.debug("Path: " + progress.string() + ", Error: " + error);
    }
  }

  files.createDirectories(layout.documents());
  auto ensure = [&](const fs::path& path, const char* message) {
    if (files.exists(path)) return;
    auto writer = files.createFile(path);
    if (!writer || !writer->close()) {
      env_.error(message);
      env_.debug("Path: " + path.string());
    }
  };
  ensure(partial, "Cannot ensure temp data file exists");
  ensure(progress, "Cannot ensure update info file exists");

  std::string error;
  if (!files.writeAtomically(progress, version, &error)) {
    env_.error("Failed to save download progress");
    env_.debug("Error: " + error);
  }
}

void ArchiveDownload::checkDiskSpace(int64_t required) const {
  const std::optional<int64_t> free = env_.files().freeSpace(registry_.layout().documents());
  if (!free) {
    env_.warn("Could not determine free disk space, proceeding with download");
    return;
  }
  const int64_t needed = 2 * required;
  if (*free >= needed) return;
  env_.error("Insufficient disk space. Available: " + std::to_string(*free) + ", Required: " + std::to_string(needed));
  env_.sendStats("insufficient_disk_space", std::nullopt);
  throw CustomError(CustomError::Kind::insufficientDiskSpace);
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

void ArchiveDownload::mergeBody(const fs::path& body, const fs::path& partial, int64_t already,
                                const std::optional<HttpResponse>& response) const {
  const bool resumed = already > 0 && (!response || response->status == 206);
  if (resumed) {
    const int out = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) throw std::runtime_error("Cannot open " + partial.string() + ": " + std::strerror(errno));
    if (::lseek(out, already, SEEK_SET) < 0) {
      const std::string reason = std::strerror(errno);
      ::close(out);
      throw std::runtime_error("Cannot seek in " + partial.string() + ": " + reason);
    }
    try {
      appendFile(body, out, kMergeChunk);
    } catch (...) {
      ::close(out);
      throw;
    }
    if (::close(out) != 0) throw std::runtime_error("Cannot write " + partial.string() + ": " + std::strerror(errno));
    env_.files().removeAll(body);
    return;
  }
  std::string error;
  if (!env_.files().removeAll(partial, &error)) throw std::runtime_error(error);
  if (!env_.files().rename(body, partial, &error)) throw std::runtime_error(error);
}

void ArchiveDownload::keepPartialBody(const DownloadRequestResult& result, const fs::path& partial,
                                      int64_t already) const {
  if (!result.fileURL || !env_.files().exists(*result.fileURL)) return;
  if (result.response && (result.response->status < 200 || result.response->status > 299)) {
    env_.files().removeAll(*result.fileURL);
    return;
  }
  try {
    mergeBody(*result.fileURL, partial, already, result.response);
    env_.info("Stored partial download for retry");
  } catch (const std::exception& e) {
    env_.error("Failed to store partial download");
    env_.debug("Path: " + result.fileURL->string() + ", Error: " + e.what());
  }
}

void ArchiveDownload::deleteWorkingFiles(const std::string& id) const {
  const BundleLayout& layout = registry_.layout();
  env_.files().removeAll(*layout.partialDownloadFile(id));
  env_.files().removeAll(*layout.downloadProgressFile(id));
}

BundleInfo ArchiveDownload::download(const std::string& url, const std::string& version,
                                     const std::string& sessionKey, const std::optional<std::string>& link,
                                     const std::optional<std::string>& comment) {
  const Settings settings = settings_();
  if (settings.beforeDownload) settings.beforeDownload();

  if (!isHttpUrl(url)) {
    env_.error("Failed to download bundle");
    env_.debug("Error: only http and https URLs are downloaded, refused " + url);
    throw DownloadError(DownloadError::kUrlDomain, DownloadError::kUnsupportedSchemeCode,
                        "Bundle URL must use http or https: " + url);
  }

  const std::string id = drawId_();
  const BundleLayout& layout = registry_.layout();
  const fs::path partial = *layout.partialDownloadFile(id);
  const fs::path archive = *layout.downloadedArchive(id);

  prepareWorkingFiles(id, version);
  checkDiskSpace(kExpectedSize);
  const int64_t already = partialSize(id);

  record(id, version, BundleStatus::DOWNLOADING, "", link, comment);
  env_.sendStats("download_zip_start", version);
  if (already == 0) notify_(id, 0, true, std::nullopt);

  // An archive that arrives whole and stays as it arrived is digested on the way in instead of
  // being read again. A resumed one (its first part came earlier) or one to decrypt is read after.
  std::optional<RunningChecksum> arriving;
  if (already == 0 && (settings.publicKey.empty() || sessionKey.empty())) arriving.emplace();
  DownloadObserver observe;
  if (arriving) observe = [&arriving](const char* data, std::size_t size) { arriving->update(data, size); };

  // The transfer: any failure stores an ERROR record and leaves the working files for a later retry.
  try {
    std::optional<HttpRequest> request = session_.makeRequest(url, "GET", std::nullopt, false);
    if (!request) throw DownloadError(DownloadError::kDomain, DownloadError::kMissingFileCode, "Cannot build request");
    if (already > 0) request->headers["Range"] = "bytes=" + std::to_string(already) + "-";
    DownloadRequestResult result = session_.performDownload(*request, "download " + version, nullptr, nullptr, observe);

    if (result.timedOut) {
      keepPartialBody(result, partial, already);
      throw DownloadError(DownloadError::kUrlDomain, DownloadError::kTimedOutCode,
                          "Timed out downloading bundle from " + url);
    }
    if (result.error) {
      env_.error("Download failed");
      keepPartialBody(result, partial, already);
      throw DownloadError(result.error->domain, result.error->code, result.error->description);
    }
    if (result.response && (result.response->status < 200 || result.response->status > 299)) {
      env_.error("Download failed");
      if (result.fileURL) env_.files().removeAll(*result.fileURL);
      const int status = result.response->status;
      throw DownloadError(DownloadError::kDomain, status,
                          "Download request failed with status code " + std::to_string(status));
    }
    if (!result.fileURL) {
      throw DownloadError(DownloadError::kDomain, DownloadError::kMissingFileCode,
                          "Downloaded file is missing at " + partial.string());
    }
    mergeBody(*result.fileURL, partial, already, result.response);
    notify_(id, 70, true, std::nullopt);
    env_.info("Download complete");
  } catch (const std::exception& e) {
    env_.error("Failed to download bundle");
    env_.debug(std::string("Error: ") + describe(e));
    record(id, version, BundleStatus::ERROR, "", link, comment);
    throw;
  }

  // Decryption in place, fused with the checksum of the plain bytes, so the archive is read once.
  std::optional<std::string> decryptedChecksum;
  try {
    decryptedChecksum = cipher_.decryptFile(partial.string(), settings.publicKey, sessionKey, version);
    std::string error;
    if (!env_.files().rename(partial, archive, &error)) throw std::runtime_error(error);
  } catch (const std::exception& e) {
    env_.error("Failed to decrypt file");
    env_.debug(std::string("Error: ") + describe(e));
    record(id, version, BundleStatus::ERROR, "", link, comment);
    deleteWorkingFiles(id);
    throw;
  }

  std::string checksum;
  if (decryptedChecksum) {
    checksum = *decryptedChecksum;
  } else if (arriving) {
    checksum = arriving->finalizeHex();
  } else {
    checksum = cipher_.calcChecksum(archive.string());
  }
  cipher_.logChecksumInfo("Calculated bundle checksum", checksum);
  env_.info("Downloading: 80% (unzipping)");

  try {
    extraction_.extract(archive, id, layout.bundleRoot(), true);
  } catch (const std::exception& e) {
    env_.error("Failed to unzip file");
    env_.debug(std::string("Error: ") + describe(e));
    record(id, version, BundleStatus::ERROR, checksum, link, comment);
    if (env_.files().exists(archive)) {
      std::string error;
      if (!env_.files().removeAll(archive, &error)) {
        env_.error("Could not delete failed zip");
        env_.debug("Path: " + archive.string() + ", Error: " + error);
      }
    }
    deleteWorkingFiles(id);
    throw;
  }

  notify_(id, 90, false, std::nullopt);
  env_.info("Downloading: 90% (wrapping up)");

  const BundleInfo done = record(id, version, BundleStatus::PENDING, checksum, link, comment);
  deleteWorkingFiles(id);
  env_.sendStats("download_zip_complete", version);
  notify_(id, 100, false, done);
  env_.info("Downloading: 100% (complete)");
  return done;
}

}  // namespace lumorel
