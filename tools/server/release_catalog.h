#pragma once
// The releases folder as the server sees it: channels, their settings and the release each one
// offers. A publisher (or a test) may change files while the server runs: every request sees the
// folder as it is (CatalogCache reads it again whenever a file or folder it was read from changed).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/thread_annotations.h"

namespace lumorel::server {

namespace fs = std::filesystem;

struct Channel {
  int id = 0;
  std::string name;
  bool isPublic = true;
  bool allowSelfSet = true;
  std::vector<std::string> devices;  // device ids the publisher assigned to this channel
  fs::path folder;
  // The current release: its release.json (when present and valid) and its folder relative to the
  // channel folder ("" when release.json sits in the channel folder itself, else "<version folder>/").
  std::optional<Json> release;
  std::string releasePrefix;
  // What the publisher named as current (channels.json "current" or the CURRENT file), if anything.
  std::string current;
};

struct Catalog {
  std::vector<Channel> channels;
  std::string defaultChannel;  // may name no channel when the folder is empty
  std::vector<std::string> problems;  // unreadable files, reported by the server's log
  std::vector<fs::path> sources;      // every file and folder the catalog was read from, or looked for

  const Channel* find(const std::string& name) const;
  // The channel the publisher assigned this device to, if any.
  const Channel* assignedTo(const std::string& deviceId) const;
};

// A channel folder holds either release.json itself or one folder per release, each with its
// release.json; the current one is named by channels.json ("current"), else by a CURRENT file in
// the channel folder, else it is the newest by "created_at" (then by folder name).
//
// Channel names become folder names: letters, digits, '.', '_' and '-', not starting with '.'.
bool isValidChannelName(const std::string& name);

// A signed statement of a release folder, <name>.json and its raw signature <name>.sig ("statement",
// or "return_statement": the publisher's statement that sends the channel back from this release to
// the one current before it): the exact text and the signature in base64. Absent when either file is
// missing, empty or larger than a statement can be.
struct StatementFiles {
  std::string text, signature;
};
std::optional<StatementFiles> statementFilesIn(const fs::path& folder, const std::string& name);

// Puts the statement of the release folder (statement.json and statement.sig), when it has one,
// into its release.json as the answer's two optional fields.
void attachStatement(Json& release, const fs::path& folder);

Catalog loadCatalog(const fs::path& root, const std::string& defaultChannelOption);

// A release the files hold: a release folder of a channel (or the channel folder's own
// release.json, folder ""), with its "created_at"; `current` when the files make it the channel's
// current release.
struct FileRelease {
  std::string channel, version, folder, createdAt;
  bool current = false;
};
// Every release of the catalog's channels, each channel's in the order the files make them
// current (by "created_at", then folder name; the current one last). Folders whose release.json
// is unreadable, names no usable version or dictates an answer are left out.
std::vector<FileRelease> releasesInFiles(const Catalog& catalog);

// The catalog of a releases folder kept between requests, checked for every request against what
// it was read from (a stat of each source): reading and parsing the release files again for each
// update check would cost more than the answer itself. A catalog read while one of its sources was
// changed just before (within the file system's time stamp granularity) is not kept, so a change
// right after a read is never missed. Thread-safe.
class CatalogCache {
 public:
  CatalogCache(fs::path root, std::string defaultChannelOption);
  // The current catalog; `fresh` tells whether it was just read (its problems are new then).
  std::shared_ptr<const Catalog> get(bool* fresh = nullptr);

  // What a stat of each source says, compared between requests.
  struct Stamp {
    bool exists = false;
    int64_t modifiedNs = 0, changedNs = 0;
    uint64_t size = 0, inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::vector<Stamp> stampsOf(const std::vector<fs::path>& sources);
  // The wall clock, for `settled`.
  static int64_t nowNs();
  // Whether what was read at `readAtNs` may be kept: no source changed within a clock tick before.
  static bool settled(const std::vector<Stamp>& stamps, int64_t readAtNs);

 private:
  const fs::path root_;
  const std::string defaultChannelOption_;
  Mutex mutex_;
  // The sources a kept catalog is checked against, with what they said when it was read.
  struct Checked {
    std::vector<fs::path> sources;
    std::vector<Stamp> stamps;
  };
  std::shared_ptr<const Catalog> catalog_ LUMOREL_GUARDED_BY(mutex_);
  std::shared_ptr<const Checked> checked_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel::server
