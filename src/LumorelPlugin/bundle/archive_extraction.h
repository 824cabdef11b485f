#pragma once
// Unpacks a downloaded, decrypted archive into a new bundle folder. Everything is written into a
// fresh temporary folder in the Library folder first and moved under the bundle root in one rename
// at the end, so a half-extracted bundle never exists there. A single top-level folder (the usual
// result of zipping a build folder) becomes the bundle itself.
//
// Entry names are resolved against the temporary folder and refused when they leave it; symbolic
// links may only point into their own folder, also when followed on disk, and no entry is written
// through a link made earlier in the same archive. What an archive may unpack to is bounded
// (ExtractionLimits) before anything is written, and the free space is watched while it is written.
// Progress runs from 75 to 81 through the download-progress call-back.
//
// One object serves any number of extractions at once: the last percentage sent is kept per call.
// An archive of many plain files is written by the calling thread and helpers on an operation queue
// of the platform's dispatcher (each with its own copy of the archive open), with the result, the progress sequence and the first error of writing it in
// archive order; the call-back is called on the calling thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "LumorelPlugin/bundle/archive_extraction_paths.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "platform/zip_reader.h"

namespace lumorel {

// Bounds on what one archive may unpack to. An archive comes from outside: its directory can list
// any number of entries, and entries can share one compressed stream, so a download of a few MB can
// ask for far more disk than it takes itself. (No entry is inflated past its own declared size: the
// ZIP reader stops it.)
struct ExtractionLimits {
  // Large web builds hold a few thousand files (the large benchmark bundle 8,000); this leaves room
  // for generous ones while the listing of one archive stays within a few tens of MB of memory.
  std::size_t maximumEntries = 100'000;
  // Web bundles unpack to tens to a few hundred MB (the large benchmark bundle 200 MB); ten times
  // that still leaves a device usable, and an archive that declares more is no web build.
  uint64_t maximumUnpackedBytes = uint64_t{2} << 30;
  // Kept free after unpacking, so that the bundle's record, the statistics and the log can still be
  // written when the disk is nearly full.
  uint64_t freeSpaceReserve = uint64_t{16} << 20;
  // The free space is read again each time this many more bytes are written: a disk that another
  // writer fills meanwhile stops the extraction early, and one system call per 64 MB costs nothing
  // next to the writing.
  uint64_t freeSpaceCheckInterval = uint64_t{64} << 20;
};

class ArchiveExtraction {
 public:
  // The engine's download-progress call-back for one bundle id (ignoreMultipleOfTen false, no record).
  using Progress = std::function<void(const std::string& id, int percent)>;
  // Ten characters drawn as for bundle ids, for the temporary folder's name.
  using DrawName = std::function<std::string()>;

  static constexpr std::string_view kTempPrefix = "ovelo_unzip_";

  // env, reader and the call-backs must outlive the object. drawName defaults to the system's
  // secure random generator.
  ArchiveExtraction(const EngineEnvironment& env, const ZipReader& reader, fs::path library,
                    Progress progress, DrawName drawName = nullptr, ExtractionLimits limits = {});

  // Unpacks `archive` into root / id and removes the archive. notify = false keeps only the opening
  // 75 %. Throws CustomError (cannotUnzip, also for an archive beyond the limits; cannotUnflat,
  // cannotCreateDirectory, cannotDeleteDirectory; insufficientDiskSpace when the disk cannot hold
  // the rest), ZipError for damaged entry data, std::runtime_error for disk failures.
  // `check` None is for an archive whose checksum was just found to be the announced one.
  void extract(const fs::path& archive, const std::string& id, const fs::path& root, bool notify,
               ZipEntryCheck check = ZipEntryCheck::Crc32) const;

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
  ExtractionLimits limits_;
};

// Ten characters from [a-zA-Z0-9], each drawn uniformly with the system's secure random generator.
std::string drawSecureAlphanumeric(std::size_t length = 10);

}  // namespace lumorel
