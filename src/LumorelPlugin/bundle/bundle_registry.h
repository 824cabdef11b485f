#pragma once
// The bundle catalogue in the defaults store: one record per bundle under "<id>_info" and the four
// pointers (current via "serverBasePath", fallback "pastVersion", next "nextVersion", preview fallback
// "previewFallbackVersion"). Every pointer write is followed by a flush. No lock of its own: each
// read-modify-write is a short sequence on the store, which is itself thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/bundle_layout.h"
#include "LumorelPlugin/bundle/bundle_pointers.h"
#include "LumorelPlugin/bundle/engine_environment.h"

namespace lumorel {

class BundleRegistry {
 public:
  static constexpr std::string_view DEFAULT_FOLDER = "";
  static constexpr std::string_view CAP_SERVER_PATH = "serverBasePath";
  static constexpr std::string_view FALLBACK_VERSION = "pastVersion";
  static constexpr std::string_view NEXT_VERSION = "nextVersion";
  static constexpr std::string_view PREVIEW_FALLBACK_VERSION = "previewFallbackVersion";
  static constexpr std::string_view INFO_SUFFIX = "_info";

  BundleRegistry(std::shared_ptr<EngineEnvironment> env, BundleLayout layout);

  BundleInfo getBundleInfo(const std::optional<std::string>& id) const;
  bool saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& bundle);
  // False when the store refused the record.
  bool setBundleStatus(const std::string& id, BundleStatus status);
  std::optional<BundleInfo> getBundleInfoByVersionName(const std::string& version) const;
  std::vector<BundleInfo> list(bool raw) const;
  bool hasBundleInfo(const std::string& id) const;

  BundleInfo getCurrentBundle() const;
  // "builtin" when "serverBasePath" is absent or empty; "unknown" when its last component is not a
  // bundle id (an unusable current bundle, which autoReset() then resets).
  std::string getCurrentBundleId() const;
  bool isUsingBuiltin() const;
  std::optional<fs::path> getBundleDirectory(const std::string& id) const { return layout_.bundleDirectory(id); }
  bool bundleExists(const std::string& id) const;

  // False when the store refused the pointer (logged).
  bool setCurrentBundle(const std::string& path);
  bool set(const std::string& id);
  bool set(const BundleInfo& bundle) { return set(bundle.getId()); }
  bool switchCurrentBundle(const BundleInfo& bundle);
  bool trySetCurrentBundle(const BundleInfo& bundle);
  void sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName);
  // False (and no statistics) when a pointer could not be stored.
  bool reset(bool isInternal = false);
  bool clearToBuiltin();
  void sendResetStats(const std::string& oldVersionName);
  void autoReset();
  void setError(const BundleInfo& bundle);

  BundleInfo getFallbackBundle() const;
  std::string getFallbackId() const;
  void setFallbackBundle(const std::optional<BundleInfo>& fallback);
  // The "unknown" record (status ERROR) when no next bundle is set.
  BundleInfo getNextBundle() const;
  std::optional<std::string> getNextId() const;
  bool setNextBundle(const std::optional<std::string>& next);
  std::optional<BundleInfo> getPreviewFallbackBundle();
  bool setPreviewFallbackBundle(const std::optional<std::string>& fallback);
  BundlePointers captureBundlePointers() const;
  bool restoreBundlePointers(const BundlePointers& pointers);

  const BundleLayout& layout() const { return layout_; }

 private:
  std::optional<std::string> text(std::string_view key) const;
  bool writeText(std::string_view key, const std::string& value);
  bool removeKey(std::string_view key);
  void refuseInvalidId(const std::string& id) const;

  std::shared_ptr<EngineEnvironment> env_;
  BundleLayout layout_;
};

}  // namespace lumorel
