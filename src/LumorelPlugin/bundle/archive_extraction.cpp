#include "LumorelPlugin/bundle/archive_extraction.h"

#include <openssl/rand.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "LumorelPlugin/bundle/bundle_id.h"
#include "LumorelPlugin/bundle/custom_error.h"

namespace lumorel {

namespace {

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Link targets are paths; anything longer than the system's path limit is not one.
constexpr std::size_t kMaximumLinkTarget = 4096;

}  // namespace

std::string drawSecureAlphanumeric(std::size_t length) {
  // 62 letters and digits: bytes of 248 or more are dropped so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphanumeric.size();
  std::string result;
  unsigned char bytes[32];
  while (result.size() < length) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The secure random generator failed");
    for (unsigned char byte : bytes) {
      if (byte >= kLimit) continue;
      result += kAlphanumeric[byte % kAlphanumeric.size()];
      if (result.size() == length) break;
    }
  }
  return result;
}

// One extraction: the archive, its folders and its own last percentage.
class ArchiveExtraction::Run {
 public:
  Run(const ArchiveExtraction& owner, std::string id, fs::path temp, bool notify)
      : owner_(owner), env_(owner.env_), files_(owner.env_.files()), id_(std::move(id)), temp_(std::move(temp)),
        tempText_(standardisedPath(temp_)), notify_(notify) {}

  void unpack(ZipArchive& zip) {
    const std::size_t count = zip.entryCount();
    for (std::size_t j = 1; j <= count; ++j) {
      ZipEntry entry = zip.entry(j - 1);
      const fs::path destination = resolve(entry);
      switch (entry.kind) {
        case ZipEntryKind::Directory: makeFolder(destination); break;
        case ZipEntryKind::File: writeFile(zip, j - 1, destination); break;
        case ZipEntryKind::SymbolicLink: writeLink(zip, j - 1, destination); break;
      }
      if (notify_ && count > 0) report(progressPercent(j, count));
    }
  }

 private:
  void report(int percent) {
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    owner_.progress_(id_, percent);
  }

  fs::path resolve(const ZipEntry& entry) {
    fs::path destination;
    try {
      destination = resolveEntryPath(entry.path, temp_);
    } catch (const SecurePathRefusal& refusal) {
      if (refusal.reason() == SecurePathError::windowsPath) {
        env_.error("Unzip failed: Windows path not supported");
        env_.debug("Invalid path: " + entry.path);
        env_.sendStats("windows_path_fail", std::nullopt);
      } else {
        env_.sendStats("canonical_path_fail", std::nullopt);
      }
      throw CustomError(CustomError::Kind::cannotUnzip);
    }
    // A name such as "sub/.." is the extraction folder itself: writing a file or link there would
    // first remove everything unpacked so far.
    const bool isFolderItself = standardisedPath(destination) == tempText_;
    // Links made earlier in this archive stay inside their own folder, but writing *through* one
    // would follow it; a link to "." beside a link to "that/.." already reaches the folder above.
    if ((isFolderItself && entry.kind != ZipEntryKind::Directory) ||
        (linksMade_ && passesThroughLink(destination, entry.kind == ZipEntryKind::Directory))) {
      env_.sendStats("canonical_path_fail", std::nullopt);
      throw CustomError(CustomError::Kind::cannotUnzip);
    }
    return destination;
  }

  bool passesThroughLink(const fs::path& destination, bool includeDestination) const {
    fs::path current(standardisedPath(destination));
    if (!includeDestination) current = current.parent_path();
    while (current.string().size() > tempText_.size()) {
      if (files_.isSymbolicLink(current)) return true;
      current = current.parent_path();
    }
    return false;
  }

  void makeFolder(const fs::path& folder) {
    std::string error;
    if (!files_.createDirectories(folder, &error)) throw std::runtime_error(error);
  }

  void makeParent(const fs::path& destination) {
    const fs::path parent = fs::path(standardisedPath(destination)).parent_path();
    if (!files_.isDirectory(parent)) makeFolder(parent);
  }

  void removeExisting(const fs::path& destination) {
    if (!files_.exists(destination) && !files_.isSymbolicLink(destination)) return;
    std::string error;
    if (!files_.removeAll(destination, &error)) throw std::runtime_error(error);
  }

  void writeFile(ZipArchive& zip, std::size_t index, const fs::path& destination) {
    makeParent(destination);
    removeExisting(destination);
    std::string error;
    std::unique_ptr<FileWriter> writer = files_.createFile(destination, &error);
    if (!writer) throw CustomError(CustomError::Kind::cannotUnzip);
    bool written = true;
    zip.read(index, [&](const char* data, std::size_t size) {
      written = writer->write(data, size, &error);
      return written;
    });
    if (!written || !writer->close(&error)) throw std::runtime_error(error);
  }

  void writeLink(ZipArchive& zip, std::size_t index, const fs::path& destination) {
    std::string target;
    zip.read(index, [&](const char* data, std::size_t size) {
      target.append(data, size);
      return target.size() <= kMaximumLinkTarget;
    });
    if (target.size() > kMaximumLinkTarget || !isValidUtf8(target)) throw CustomError(CustomError::Kind::cannotUnzip);
    makeParent(destination);
    const fs::path folder = fs::path(standardisedPath(destination)).parent_path();
    if (!linkTargetStaysInside(target, folder)) throw CustomError(CustomError::Kind::cannotUnzip);
    removeExisting(destination);
    std::string error;
    if (!files_.createSymbolicLink(target, fs::path(standardisedPath(destination)), &error)) {
      throw std::runtime_error(error);
    }
    linksMade_ = true;
  }

  const ArchiveExtraction& owner_;
  const EngineEnvironment& env_;
  FileSystem& files_;
  std::string id_;
  fs::path temp_;
  std::string tempText_;
  bool notify_;
  int lastPercent_ = 0;
  bool linksMade_ = false;
};

ArchiveExtraction::ArchiveExtraction(const EngineEnvironment& env, const ZipReader& reader, fs::path library,
                                     Progress progress, DrawName drawName)
    : env_(env), reader_(reader), library_(std::move(library)), progress_(std::move(progress)),
      drawName_(drawName ? std::move(drawName) : DrawName([] { return drawSecureAlphanumeric(10); })) {}

int ArchiveExtraction::progressPercent(std::size_t j, std::size_t count) {
  if (count == 0) return 75;
  const std::size_t share = j * 100 / count;
  return 75 + static_cast<int>(share * 6 / 100);
}

void ArchiveExtraction::extract(const fs::path& archive, const std::string& id, const fs::path& root,
                                bool notify) const {
  // The id becomes a folder name under the bundle root; only a downloaded bundle's id may.
  if (!isDownloadedBundleId(id)) throw CustomError(CustomError::Kind::cannotUnzip);
  FileSystem& files = env_.files();

  if (!files.isDirectory(root)) createFolder(root);
  const fs::path final = root / id;
  const fs::path temp = library_ / (std::string(kTempPrefix) + drawName_());

  progress_(id, 75);

  std::unique_ptr<ZipArchive> zip;
  try {
    zip = reader_.open(archive);
  } catch (const ZipError&) {
    env_.sendStats("unzip_fail", std::nullopt);
    throw CustomError(CustomError::Kind::cannotUnzip);
  }

  std::string error;
  if (!files.createDirectories(temp, &error)) throw std::runtime_error(error);

  try {
    Run(*this, id, temp, notify).unpack(*zip);
  } catch (...) {
    env_.sendStats("unzip_fail", std::nullopt);
    files.removeAll(temp);
    throw;
  }
  zip.reset();

  bool movedInnerFolder = false;
  try {
    movedInnerFolder = flatteningMove(temp, final);
  } catch (...) {
    // Nothing reached the bundle root; the unpacked copy would only wait for the next start's clean-up.
    files.removeAll(temp);
    throw;
  }
  if (movedInnerFolder) removeFolder(temp);

  if (files.exists(archive)) {
    if (!files.removeAll(archive, &error)) {
      env_.error("Could not delete source zip");
      env_.debug("Path: " + archive.string() + ", Error: " + error);
    }
  }
}

bool ArchiveExtraction::flatteningMove(const fs::path& temp, const fs::path& final) const {
  FileSystem& files = env_.files();
  fs::path source = temp;
  bool inner = false;
  std::string error;
  bool moved = false;
  if (auto entries = files.list(temp, &error)) {
    if (entries->size() == 1 && (*entries)[0].isDirectory && !files.isSymbolicLink(temp / (*entries)[0].name) &&
        !files.exists(temp / "index.html")) {
      source = temp / (*entries)[0].name;
      inner = true;
    }
    moved = files.rename(source, final, &error);
  }
  if (!moved) {
    env_.error("File not moved");
    env_.debug("Source: " + source.string() + ", Dest: " + final.string());
    throw CustomError(CustomError::Kind::cannotUnflat);
  }
  return inner;
}

void ArchiveExtraction::createFolder(const fs::path& folder) const {
  if (!env_.files().createDirectories(folder)) {
    env_.error("Cannot create directory");
    env_.debug("Directory path: " + folder.string());
    throw CustomError(CustomError::Kind::cannotCreateDirectory);
  }
}

void ArchiveExtraction::removeFolder(const fs::path& folder) const {
  if (!env_.files().removeAll(folder)) {
    env_.error("File not removed");
    env_.debug("Path: " + folder.string());
    throw CustomError(CustomError::Kind::cannotDeleteDirectory);
  }
}

}  // namespace lumorel
