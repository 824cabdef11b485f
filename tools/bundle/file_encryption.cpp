/*
 * Creates random AES key material and encrypts one file into another with it. The data passes
 * through a fixed buffer, so memory use does not grow with the file size. The cipher object
 * carries the CBC state from chunk to chunk, which is why the chunks go through in file order and
 * finish comes once, after the last of them.
 */
#include "file_encryption.h"

#include <fstream>
#include <optional>
#include <vector>

#include "command_line.h"
#include "progress_bar.h"

namespace lumorel::bundle_tool {

namespace fs = std::filesystem;

SessionKeyMaterial SessionKeyMaterial::random() {
  SessionKeyMaterial m{crypto::Bytes(16), crypto::Bytes(16)};
  if (!crypto::randomBytes(m.aesKey.data(), 16) || !crypto::randomBytes(m.iv.data(), 16)) {
    throw ToolError("the random generator failed");
  }
  return m;
}

void encryptFile(const fs::path& from, const fs::path& to, const SessionKeyMaterial& key, bool showProgress) {
  int status = 0;
  auto cipher = crypto::Aes128Cbc::create(crypto::CipherDirection::Encrypt, key.aesKey, key.iv, &status);
  if (!cipher) throw ToolError("cannot set up AES (status " + std::to_string(status) + ")");
  std::ifstream in(from, std::ios::binary);
  if (!in) throw ToolError("cannot read " + from.string());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) throw ToolError("cannot write " + to.string());
  std::error_code ec;
  std::optional<ProgressBar> bar;
  if (showProgress) bar.emplace("encrypt", static_cast<uint64_t>(fs::file_size(from, ec)));
  // The output buffer has room for one extra block, since an update may also release bytes held
  // back from the chunk before.
  std::vector<uint8_t> inBuf(262144), outBuf(262144 + crypto::kAesBlockSize);
  while (in) {
    in.read(reinterpret_cast<char*>(inBuf.data()), static_cast<std::streamsize>(inBuf.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // gcount decides and not the stream state.
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    size_t produced = 0;
    if (cipher->update(inBuf.data(), n, outBuf.data(), outBuf.size(), &produced) != crypto::aes_status::kSuccess) {
      throw ToolError("AES encryption failed");
    }
    out.write(reinterpret_cast<const char*>(outBuf.data()), static_cast<std::streamsize>(produced));
    if (bar) bar->advance(n);
  }
  if (in.bad()) throw ToolError("cannot read " + from.string());
  size_t produced = 0;
  // This writes the padded last block. PKCS#7 adds 1 to 16 bytes: a 5-byte file becomes 16 bytes,
  // a 32-byte file 48.
  if (cipher->finish(outBuf.data(), outBuf.size(), &produced) != crypto::aes_status::kSuccess) {
    throw ToolError("AES encryption failed");
  }
  out.write(reinterpret_cast<const char*>(outBuf.data()), static_cast<std::streamsize>(produced));
  // Closing flushes the buffered data, so a full disk can show up as late as here; the check has
  // to follow the close.
  out.close();
  if (!out) throw ToolError("cannot write " + to.string());
  if (bar) bar->finish();
}

}  // namespace lumorel::bundle_tool
