#include "LumorelPlugin/manifest/manifest_cache.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/running_checksum.h"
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
  return !files_.isSymbolicLink(folder_ / name) && listedEntrySize(hash, name);
}

std::optional<int64_t> ManifestCache::listedEntrySize(const std::string& hash, const std::string& name) const {
  if (!isSha256Hex(hash) || !name.starts_with(hash + "_")) return std::nullopt;
  const std::optional<int64_t> size = files_.fileSize(folder_ / name);
  if (!size || (*size < 1 && !equalsNoCase(hash, kEmptySha256))) return std::nullopt;
  return size;
}

Status ManifestCache::copyOut(const std::string& name, const std::string& hash, const fs::path& destination,
                              std::optional<int64_t> entrySize) const {
  // The destination is in a bundle's private staging folder, moved into place only as a whole. Neither
  // cache entries nor bundle files are ever written in place, so the two names can share one file.
  const fs::path entry = folder_ / name;
  const auto foreign = [&](const std::string& why) {
    (void)files_.removeAll(destination);
    (void)files_.removeAll(entry);
    return dataLossError(why + ": " + entry.string());
  };
  const auto failed = [&](Status why) {
    (void)files_.removeAll(destination);
    return why;
  };
  // linkFile never follows a link at `entry`, and the reader below refuses one.
  Status linked = files_.linkFile(entry, destination);
  if (linked.code() == StatusCode::kAlreadyExists) {
    if (Status removed = files_.removeAll(destination); removed.ok()) linked = files_.linkFile(entry, destination);
  }
  // A link is judged by the name it made, which nobody else holds (linkFile made sure it is a regular
  // file): `entry` may change meanwhile.
  const bool isLink = linked.ok();
  if (isLink && (entrySize ? *entrySize : files_.fileSize(destination).value_or(0)) > kRehashBytes) {
    return Status::success();
  }
  auto reader = files_.openRegularFile(isLink ? destination : entry);
  if (!reader) {
    if (files_.exists(entry) || files_.isSymbolicLink(entry)) return foreign("not a plain file");
    return failed(reader.status());
  }
  std::unique_ptr<FileWriter> writer;
  if (!isLink) {
    // A copy reads every byte anyway: hashing them on the way costs little more.
    (void)files_.removeAll(destination);
    auto created = files_.createForWriting(destination);
    if (!created) return created.status();
    writer = std::move(created).value();
  }
  RunningChecksum checksum;
  std::vector<char> buffer(262144);
  for (;;) {
    const StatusOr<size_t> n = (*reader)->readSome(buffer.data(), buffer.size());
    if (!n) return failed(n.status());
    if (writer && *n > 0) {
      if (Status written = writer->write(buffer.data(), *n); !written.ok()) return failed(written);
    }
    if (*n == 0) break;
    checksum.update(buffer.data(), *n);
  }
  if (writer) {
    if (Status closed = writer->close(); !closed.ok()) return failed(closed);
  }
  if (!equalsNoCase(checksum.finalizeHex(), hash)) return foreign("content does not match its hash");
  return Status::success();
}

Status ManifestCache::copyIn(const fs::path& source, const std::string& hash, const std::string& name) const {
  // A link makes the entry appear whole in one step, as the rename of a copy would.
  const Status linked = files_.linkFile(source, folder_ / name);
  if (linked.ok() || (linked.code() == StatusCode::kAlreadyExists && counts(hash, name))) return Status::success();
  return copyFileAtomically(files_, source, folder_ / name);
}

std::optional<std::unordered_set<std::string>> ManifestCache::tidy(int64_t nowMs, const Tidying& tell,
                                                                   std::stop_token stop) const {
  const auto entries = files_.list(folder_);
  if (!entries) return std::nullopt;
  std::unordered_set<std::string> others;
  const int64_t cutoff = nowMs - kStaleAfterMs;
  const auto old = [&](const DirectoryEntry& entry) { return !entry.modifiedMs || *entry.modifiedMs < cutoff; };
  for (const DirectoryEntry& entry : *entries) {
    if (stop.stop_requested()) return std::nullopt;
    const fs::path path = folder_ / entry.name;
    // Only the cache writes here, and it writes plain files: anything else was put here by someone
    // else, and a link would hand out (or take in) a file outside the container.
    if (!entry.attributesError && (entry.isSymbolicLink || !entry.isRegularFile)) {
      if (files_.removeAll(path).ok() && tell.foreign) tell.foreign(entry.name);
      continue;
    }
    const bool partial = entry.name.starts_with("partial_") && entry.name.ends_with(".tmp");
    const bool work = entry.name.starts_with("work_");
    if (partial || work) {
      if (old(entry)) (void)files_.removeAll(path);
      continue;
    }
    const bool verified = entry.name.size() > 65 && entry.name[64] == '_' && isSha256Hex(entry.name.substr(0, 64));
    if (verified && entry.linkCount == 1 && old(entry)) {
      const int64_t bytes = files_.fileSize(path).value_or(0);
      if (files_.removeAll(path).ok()) {
        if (tell.evicted) tell.evicted(entry.name, bytes);
        continue;
      }
    }
    others.insert(entry.name);
  }
  return others;
}

Status copyFileAtomically(FileSystem& files, const fs::path& source, const fs::path& destination) {
  const fs::path temporary = temporarySibling(destination);
  Status copied = files.copyFile(source, temporary);
  if (copied.ok()) copied = files.rename(temporary, destination);
  if (!copied.ok()) (void)files.removeAll(temporary);
  return copied;
}

Status moveFileInto(FileSystem& files, const fs::path& source, const fs::path& destination) {
  if (files.rename(source, destination).ok()) return Status::success();
  if (Status copied = copyFileAtomically(files, source, destination); !copied.ok()) return copied;
  (void)files.removeAll(source);
  return Status::success();
}

}  // namespace lumorel
