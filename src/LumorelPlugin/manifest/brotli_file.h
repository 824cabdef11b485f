#pragma once
// Decompresses the Brotli copy of a manifest file into its place in the bundle folder, computing the
// SHA-256 of the decompressed bytes as they are written, so the file is never read a second time.
// The output goes to "ovelo-br-<UUID>.tmp" beside the destination and is moved over it only when the
// stream ended cleanly.
//
// The output is bounded: a small, corrupt or hostile stream can expand by a factor of thousands, and
// a file that grows past its size in the manifest (when given) or past `outputBudget` (shared by every
// file of one bundle) fails before the disk fills up.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "LumorelPlugin/bundle/engine_environment.h"

namespace lumorel {

class BrotliFileDecoder {
 public:
  static constexpr const char* kDomain = "BrotliDecompressionError";
  static constexpr size_t kBufferSize = 262144;

  explicit BrotliFileDecoder(const EngineEnvironment& env) : env_(env) {}

  // Returns the lower-case hex SHA-256 of what was written to `destination`. `outputBudget` is lowered
  // by every byte written; more than `fileSize` bytes fail the file. Throws DownloadError in the
  // kDomain domain (the temporary file removed).
  std::string decode(const std::filesystem::path& input, const std::filesystem::path& destination,
                     const std::string& fileName, std::atomic<int64_t>& outputBudget,
                     std::optional<int64_t> fileSize = std::nullopt) const;
  // The same for a compressed copy held in memory.
  std::string decode(std::string_view input, const std::filesystem::path& destination,
                     const std::string& fileName, std::atomic<int64_t>& outputBudget,
                     std::optional<int64_t> fileSize = std::nullopt) const;

  // Where the compressed bytes come from.
  class Input {
   public:
    virtual ~Input() = default;
    // Up to `size` bytes; 0 at the end.
    virtual StatusOr<size_t> read(char* data, size_t size) = 0;
    // Back to the first byte.
    virtual Status rewind() = 0;
  };

 private:
  std::string decodeFrom(Input& input, const std::filesystem::path& destination, const std::string& fileName,
                         std::atomic<int64_t>& outputBudget, std::optional<int64_t> fileSize) const;

  const EngineEnvironment& env_;
};

}  // namespace lumorel
