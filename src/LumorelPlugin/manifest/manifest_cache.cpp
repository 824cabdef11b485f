#include "LumorelPlugin/manifest/manifest_cache.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/service/random_uuid.h"
#include "platform/crypto.h"

namespace lumorel {
namespace {

std::string sha256Prefix(const std::string& text) {
  const auto digest = crypto::sha256(text.data(), text.size());
  return crypto_encoding::hexEncode(digest.data(), digest.size()).substr(0, 16);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

fs::path temporarySibling(const fs::path& destination) {
  // Starts with a "partial_" so that the hourly clean-up of the cache takes it when a process dies
  // between the copy and the rename; in a bundle folder it dies with the unfinished bundle.
  return destination.parent_path() / ("partial_copy_" + randomUuidText() + ".tmp");
}

}  // namespace

ManifestCache::ManifestCache(FileSystem& files, fs::path folder)
    : files_(files), folder_(std::move(folder)) {}

bool ManifestCache::isSha256Hex(const std::string& text) {
  return text.size() == 64 && crypto_encoding::isHex(text);
}

std::optional<std::string> ManifestCache::entryName(const std::string& hash, const std::string& storedName) {
  const std::string leaf = fs::path(storedName).filename().string();
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\\') != std::string::npos ||
      leaf.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return hash + "_" + leaf;
}

std::string ManifestCache::partialName(const std::string& hash, const std::string& url) {
  const std::string key = isSha256Hex(hash) ? hash : sha256Prefix(hash + "|" + url);
  return "partial_" + key + "_" + sha256Prefix(url) + ".tmp";
}

bool ManifestCache::counts(const std::string& hash, const std::string& name) const {
  if (!isSha256Hex(hash) || !name.starts_with(hash + "_")) return false;
  const std::optional<int64_t> size = files_.fileSize(folder_ / name);
  if (!size) return false;
  return *size >= 1 || equalsNoCase(hash, kEmptySha256);
}

bool ManifestCache::copyOut(const std::string& name, const fs::path& destination, std::string* error) const {
  // The destination is in a bundle's private staging folder, moved into place only as a whole. Neither
  // cache entries nor bundle files are ever written in place, so the two names can share one file.
  const fs::path entry = folder_ / name;
  FileSystem::LinkOutcome linked = files_.linkFile(entry, destination, error);
  if (linked == FileSystem::LinkOutcome::Exists && files_.removeAll(destination, error)) {
    linked = files_.linkFile(entry, destination, error);
  }
  return linked == FileSystem::LinkOutcome::Linked || files_.copyFile(entry, destination, error);
}

bool ManifestCache::copyIn(const fs::path& source, const std::string& hash, const std::string& name,
                           std::string* error) const {
  // A link makes the entry appear whole in one step, as the rename of a copy would.
  switch (files_.linkFile(source, folder_ / name, error)) {
    case FileSystem::LinkOutcome::Linked:
      return true;
    case FileSystem::LinkOutcome::Exists:
      if (counts(hash, name)) return true;
      break;
    case FileSystem::LinkOutcome::Failed:
      break;
  }
  return copyFileAtomically(files_, source, folder_ / name, error);
}

std::optional<std::unordered_set<std::string>> ManifestCache::removeStaleWorkFiles(int64_t nowMs) const {
  const auto entries = files_.list(folder_);
  if (!entries) return std::nullopt;
  std::unordered_set<std::string> others;
  for (const DirectoryEntry& entry : *entries) {
    const bool partial = entry.name.starts_with("partial_") && entry.name.ends_with(".tmp");
    const bool work = entry.name.starts_with("work_");
    if (!partial && !work) {
      others.insert(entry.name);
      continue;
    }
    if (entry.modifiedMs && *entry.modifiedMs >= nowMs - kStaleAfterMs) continue;
    files_.removeAll(folder_ / entry.name);
  }
  return others;
}

bool copyFileAtomically(FileSystem& files, const fs::path& source, const fs::path& destination,
                        std::string* error) {
  const fs::path temporary = temporarySibling(destination);
  if (!files.copyFile(source, temporary, error) || !files.rename(temporary, destination, error)) {
    files.removeAll(temporary);
    return false;
  }
  return true;
}

bool moveFileInto(FileSystem& files, const fs::path& source, const fs::path& destination,
                  std::string* error) {
  std::string renameError;
  if (files.rename(source, destination, &renameError)) return true;
  if (!copyFileAtomically(files, source, destination, error)) return false;
  files.removeAll(source);
  return true;
}

}  // namespace lumorel
