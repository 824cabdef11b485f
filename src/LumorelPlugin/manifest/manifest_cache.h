#pragma once
// The content-addressed file cache of manifest downloads (Caches/ovelo_downloads). A verified file is
// kept as <hash>_<name>, where hash is the expected SHA-256 as the manifest gave it and name the last
// component of the file's stored path; partial downloads and the work copies of encrypted files sit
// beside them under "partial_" and "work_" names. Only verified content ever takes a <hash>_ name:
// every write goes to a temporary name first and is renamed into place, so a process killed half-way
// leaves a temporary file, never a wrong entry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "platform/file_system.h"

namespace lumorel {

class ManifestCache {
 public:
  // The SHA-256 of empty content: the one hash whose cache entry may be 0 bytes long.
  static constexpr std::string_view kEmptySha256 =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Partial and work files untouched for longer than this are abandoned.
  static constexpr int64_t kStaleAfterMs = 3600 * 1000;
  // An entry up to this size is hashed again when it is taken: reading so little costs about what
  // linking it does. Larger ones are taken on their name, their size and being a plain file of ours.
  static constexpr int64_t kRehashBytes = 1024;

  ManifestCache(FileSystem& files, std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // hash + "_" + the last component of storedName; absent when that component cannot name a file.
  static std::optional<std::string> entryName(const std::string& hash, const std::string& storedName);
  // "partial_" + K + "_" + U + ".tmp": U = the first 16 hex characters of SHA-256(url); K = the hash
  // when it is a 64-character hex SHA-256, else the first 16 hex characters of SHA-256(hash + "|" + url).
  static std::string partialName(const std::string& hash, const std::string& url);
  static bool isSha256Hex(const std::string& text);

  // Whether the entry counts: a 64-hex hash, the file exists and is no symbolic link, and it holds at
  // least one byte unless the hash is that of empty content. Its content is not read.
  bool counts(const std::string& hash, const std::string& name) const;
  // counts() for a name that a listing of the folder has just shown as a plain file, with the
  // entry's size when it counts: one question to the disk instead of two. The entry is not asked
  // again whether it is a link: copyOut never takes one.
  std::optional<int64_t> listedEntrySize(const std::string& hash, const std::string& name) const;
  // Puts the entry at `destination` (a file in a folder nobody else uses yet): a hard link where the
  // volume allows, else a copy. Only a regular file standing in the cache folder itself is taken, never
  // what a link there points to; a small one, and any that is copied, must hash to `hash`. With
  // `entrySize`, the entry's size as just read, a link is judged small or not by it rather than by
  // reading the size of the name it made (what replaced the entry meanwhile is taken on its name,
  // as any large entry is). kDataLoss when the entry is not a plain file of the cache (a link, a
  // folder, a device) or not the content its name gives: it is removed from the cache. Another failure
  // when it is gone or cannot be placed (the system may have evicted it). Either way it is not cached.
  Status copyOut(const std::string& name, const std::string& hash, const std::filesystem::path& destination,
                 std::optional<int64_t> entrySize = std::nullopt) const;
  // Adds a verified file as the entry `name` of `hash`, unless a counting entry is there already: a
  // hard link to it where the volume allows, else an atomic copy. The source must never be written
  // in place afterwards.
  Status copyIn(const std::filesystem::path& source, const std::string& hash, const std::string& name) const;

  // What tidy() tells about each entry it removes; any may be empty.
  struct Tidying {
    // An entry that is not a plain file (a link, a folder, a device).
    std::function<void(const std::string& name)> foreign;
    // A verified entry that no bundle shares any more, with its size.
    std::function<void(const std::string& name, int64_t bytes)> evicted;
  };
  // One pass over the folder. Removes "partial_" and "work_" files last modified more than an hour
  // before nowMs (or whose date cannot be read); every entry that is not a plain file; and every
  // verified entry that is unused: no other name shares its content (a bundle's files are links of
  // the entries they came from or went into) and it was last written more than an hour before nowMs
  // (a population or download that copied it in, rather than linked it, may still be working). A
  // download that counted on an entry removed meanwhile finds it gone and fetches the file.
  // Errors are ignored. Returns the names of the other files, absent when the folder cannot be listed
  // or the pass was stopped.
  std::optional<std::unordered_set<std::string>> tidy(int64_t nowMs, const Tidying& tell = {},
                                                      std::stop_token stop = {}) const;

 private:
  FileSystem& files_;
  std::filesystem::path folder_;
};

// Copies `source` to `destination` through a fresh temporary sibling ending in ".tmp", so the
// destination holds either its old content or the whole new one (never a part).
Status copyFileAtomically(FileSystem& files, const std::filesystem::path& source,
                          const std::filesystem::path& destination);
// Moves `source` to `destination` (replacing it); across volumes, a copy through a temporary sibling.
Status moveFileInto(FileSystem& files, const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace lumorel
