#pragma once
// Unpacks a downloaded, decrypted archive into a new bundle folder. Everything is written into a
// fresh temporary folder in the Library folder first and moved under the bundle root in one rename
// at the end, so a half-extracted bundle never exists there. A single top-level folder (the usual
// result of zipping a build folder) becomes the bundle itself.
//
// Entry names are resolved against the temporary folder and refused when they leave it; symbolic
// links may only point into their own folder, and no entry is written through a link made earlier
// in the same archive. Progress runs from 75 to 81 through the download-progress call-back.
//
// One object serves any number of extractions at once: the last percentage sent is kept per call.
// An archive of many plain files is written by several threads (each with its own copy of the
// archive open), with the result, the progress sequence and the first error of writing it in
// archive order; the call-back is called on the calling thread only.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "LumorelPlugin/bundle/archive_extraction_paths.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "platform/zip_reader.h"

namespace lumorel {

class ArchiveExtraction {
 public:
  // The engine's download-progress call-back for one bundle id (ignoreMultipleOfTen false, no record).
  using Progress = std::function<void(const std::string& id, int percent)>;
  // Ten characters drawn as for bundle ids, for the temporary folder's name.
  using DrawName = std::function<std::string()>;

  static constexpr std::string_view kTempPrefix = "ovelo_unzip_";

  // env, reader and the call-backs must outlive the object. drawName defaults to the system's
  // secure random generator.
  ArchiveExtraction(const EngineEnvironment& env, const ZipReader& reader, fs::path library, Progress progress,
                    DrawName drawName = nullptr);

  // Unpacks `archive` into root / id and removes the archive. notify = false keeps only the opening
  // 75 %. Throws CustomError (cannotUnzip, cannotUnflat, cannotCreateDirectory,
  // cannotDeleteDirectory), ZipError for damaged entry data, std::runtime_error for disk failures.
  void extract(const fs::path& archive, const std::string& id, const fs::path& root, bool notify) const;

  // Moves the single folder inside `temp` to `final` (true), or `temp` itself (false). Throws
  // CustomError::cannotUnflat.
  bool flatteningMove(const fs::path& temp, const fs::path& final) const;
  // Throws CustomError::cannotCreateDirectory.
  void createFolder(const fs::path& folder) const;
  // Throws CustomError::cannotDeleteDirectory.
  void removeFolder(const fs::path& folder) const;

  // 75 + (⌊j / count × 100⌋ × 6) ÷ 100 in exact integer arithmetic: 75 … 81.
  static int progressPercent(std::size_t j, std::size_t count);

 private:
  class Run;

  const EngineEnvironment& env_;
  const ZipReader& reader_;
  fs::path library_;
  Progress progress_;
  DrawName drawName_;
};

// Ten characters from [a-zA-Z0-9], each drawn uniformly with the system's secure random generator.
std::string drawSecureAlphanumeric(std::size_t length = 10);

}  // namespace lumorel
