#pragma once
// The releases folder as the server sees it: channels, their settings and the release each one
// offers. Read afresh for every request so a publisher (or a test) can change files while the
// server runs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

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

// Puts the statement of the release folder (statement.json and statement.sig), when it has one,
// into its release.json as the answer's two optional fields.
void attachStatement(Json& release, const fs::path& folder);

Catalog loadCatalog(const fs::path& root, const std::string& defaultChannelOption);

}  // namespace lumorel::server
