/*
 * Turns a list of built files into a release folder and the JSON manifest describing it. Each file
 * is compressed when that makes it smaller, then optionally encrypted, and the result lands under
 * `files/`. The manifest pairs the hash and size of the original with the name, path and size of
 * what is served. Reading entries back is strict: one malformed entry rejects the whole manifest.
 */
#include "release_manifest.h"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "command_line.h"
#include "progress_bar.h"

namespace lumorel::bundle_tool {

namespace fs = std::filesystem;

// Matches the suffix without regard to case, so "app.JS" counts. The path must be longer than the
// suffix: a bare ".js" doesn't match.
bool isCompressible(const std::string& relativePath) {
  static const char* const kTypes[] = {".html", ".htm", ".js",  ".mjs", ".cjs", ".css",         ".json", ".map",
                                       ".svg",  ".txt", ".xml", ".wasm", ".ico", ".webmanifest", ".md",   ".csv"};
  std::string lower = relativePath;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* type : kTypes) {
    const std::string t = type;
    if (lower.size() > t.size() && lower.compare(lower.size() - t.size(), t.size(), t) == 0) return true;
  }
  return false;
}

// Streams the file in 256 KiB blocks, so memory use doesn't grow with its size. A 600000-byte file
// is read as 262144, 262144 and 75712 bytes, and the short third read switches the encoder to
// FINISH.
void brotliCompressFile(const fs::path& from, const fs::path& to, int quality) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!enc) throw ToolError("cannot start the Brotli encoder");
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, 22);
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    BrotliEncoderDestroyInstance(enc);
    throw ToolError("cannot compress " + from.string());
  }
  std::vector<uint8_t> inBuf(262144), outBuf(262144);
  bool ok = true;
  bool eof = false;
  while (ok) {
    size_t availableIn = 0;
    const uint8_t* nextIn = inBuf.data();
    if (!eof) {
      in.read(reinterpret_cast<char*>(inBuf.data()), static_cast<std::streamsize>(inBuf.size()));
      availableIn = static_cast<size_t>(in.gcount());
      // A file whose size is an exact multiple of the buffer gets one more read of 0 bytes, which
      // then finishes the stream.
      eof = availableIn < inBuf.size();
    }
    const BrotliEncoderOperation op = eof ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    // One block of input can yield more than one buffer of output, so this drains the encoder
    // before `inBuf` is refilled; `nextIn` still points into it.
    do {
      size_t availableOut = outBuf.size();
      uint8_t* nextOut = outBuf.data();
      if (!BrotliEncoderCompressStream(enc, op, &availableIn, &nextIn, &availableOut, &nextOut, nullptr)) {
        ok = false;
        break;
      }
      out.write(reinterpret_cast<const char*>(outBuf.data()), static_cast<std::streamsize>(outBuf.size() - availableOut));
    } while (availableIn > 0 || BrotliEncoderHasMoreOutput(enc));
    if (eof && BrotliEncoderIsFinished(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  // Closing flushes the last bytes, so the stream is tested afterwards to catch a failed final
  // write.
  out.close();
  if (!ok || !out) throw ToolError("Brotli compression of " + from.string() + " failed");
}

namespace {

// A path inside the release as it goes into a URL: every byte but unreserved ones and "/" escaped.
std::string urlPath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, with `unsigned char` keeping the shifts and table indexes in 0 to 15. A
  // space (0x20) becomes "%20", and a UTF-8 character becomes one escape per byte.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<ManifestEntry> manifestEntriesOf(const Json& releaseManifest) {
  std::vector<ManifestEntry> entries;
  entries.reserve(releaseManifest.size());
  for (const Json& value : releaseManifest) {
    std::optional<ManifestEntry> entry = ManifestEntry::fromJson(value);
    if (!entry) throw ToolError("a manifest entry is not one");
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Json writeManifest(const std::vector<DistFile>& files, const ManifestOptions& options) {
  const CryptoCipher cipher;
  Json entries = Json::array();
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  ProgressBar bar("manifest", total);
  for (const auto& f : files) {
    std::string servedName = f.relativePath;
    const fs::path plainCopy = options.releaseFolder / "files" / f.relativePath;
    fs::create_directories(plainCopy.parent_path());
    fs::path served = plainCopy;
    // Empty files skip compression, since Brotli output is never shorter than zero bytes.
    if (isCompressible(f.relativePath) && f.size > 0) {
      const fs::path br = plainCopy.string() + ".br";
      // Files up to 1 MiB get Brotli's top quality, 11; larger ones drop to 9, which is much
      // faster.
      brotliCompressFile(f.absolutePath, br, f.size <= 1048576 ? 11 : 9);
      // The compressed copy must be strictly smaller to be kept. If a 1000-byte app.js shrinks to
      // 300 bytes, an unencrypted release lists "app.js.br" with `size` 300 and `file_size` 1000.
      if (fs::file_size(br) < f.size) {
        served = br;
        servedName += ".br";
      } else {
        fs::remove(br);
      }
    }
    // The digest covers the original content, before compression and encryption, so it has to be
    // checked against the fully unpacked file.
    const std::string digest = cipher.calcChecksum(f.absolutePath.string());
    if (digest.empty()) throw ToolError("cannot read " + f.absolutePath.string());
    if (options.encryption) {
      // The source may be the `.br` file that is about to be replaced, so the output goes to a
      // separate `.enc` file and is then renamed over the served name. The name therefore doesn't
      // show that a file is encrypted.
      const fs::path source = served == plainCopy ? f.absolutePath : served;
      const fs::path encrypted = served.string() + ".enc";
      encryptFile(source, encrypted, *options.encryption, false);
      fs::rename(encrypted, served);
    } else if (served == plainCopy) {
      fs::copy_file(f.absolutePath, plainCopy, fs::copy_options::overwrite_existing);
    }
    const std::string path = fs::relative(served, options.releaseFolder).generic_string();
    Json entry;
    entry["file_name"] = servedName;
    entry["file_hash"] = options.encryption ? options.wrapHash(digest) : digest;
    if (options.baseUrl) entry["download_url"] = *options.baseUrl + "/" + urlPath(path);
    entry["path"] = path;
    entry["size"] = fs::file_size(served);
    entry["file_size"] = f.size;
    entries.push_back(std::move(entry));
    // Progress counts original bytes, matching `total`, whatever size was written.
    bar.advance(f.size);
  }
  bar.finish();
  return entries;
}

}  // namespace lumorel::bundle_tool
