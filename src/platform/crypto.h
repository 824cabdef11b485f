#pragma once
// The cryptographic primitives the engine builds on: SHA-256 (one-shot and incremental),
// AES-128-CBC with PKCS#7 padding (one-shot and streaming), modular exponentiation on big-endian
// unsigned integers, and secure random bytes. Implemented on OpenSSL (platform/linux); the engine sees
// only this header. Every object is used by one thread at a time; the free functions are thread-safe.
// Nothing here logs: key material never leaves through this interface except as results.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lumorel::crypto {

using Bytes = std::vector<uint8_t>;
using Sha256Digest = std::array<uint8_t, 32>;

inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAesBlockSize = 16;

// Status codes reported by the AES operations, in the numbering the engine's log lines carry.
namespace aes_status {
inline constexpr int kSuccess = 0;
inline constexpr int kParamError = -4300;
inline constexpr int kBufferTooSmall = -4301;
inline constexpr int kAlignmentError = -4303;
inline constexpr int kDecodeError = -4304;  // bad padding or a length that is not a whole block
inline constexpr int kUnspecifiedError = -4308;
}  // namespace aes_status

Sha256Digest sha256(const void* data, size_t size);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // Ends this state; the object may not be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class CipherDirection { Encrypt, Decrypt };

// Streaming AES-128-CBC with PKCS#7 padding. Output buffers must hold the input size plus one block.
class Aes128Cbc {
 public:
  // Absent (with *status set) when the key or IV is not 16 bytes or the cipher cannot be set up.
  static std::unique_ptr<Aes128Cbc> create(CipherDirection direction, const Bytes& key, const Bytes& iv,
                                           int* status = nullptr);
  ~Aes128Cbc();
  Aes128Cbc(const Aes128Cbc&) = delete;
  Aes128Cbc& operator=(const Aes128Cbc&) = delete;

  // Returns a status; *produced receives the bytes written to out.
  int update(const uint8_t* in, size_t size, uint8_t* out, size_t outCapacity, size_t* produced);
  int finish(uint8_t* out, size_t outCapacity, size_t* produced);

 private:
  Aes128Cbc();
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot forms; absent on failure with *status set.
std::optional<Bytes> aes128CbcDecrypt(const Bytes& key, const Bytes& iv, const uint8_t* data, size_t size,
                                      int* status = nullptr);
std::optional<Bytes> aes128CbcEncrypt(const Bytes& key, const Bytes& iv, const uint8_t* data, size_t size,
                                      int* status = nullptr);

// base^exponent mod modulus, all big-endian unsigned, the result without leading zero bytes (empty
// for zero). Absent when the modulus is zero or the computation fails.
std::optional<Bytes> modPow(const Bytes& base, const Bytes& exponent, const Bytes& modulus);

// Cryptographically secure random bytes; false when the generator cannot deliver.
bool randomBytes(uint8_t* out, size_t size);

}  // namespace lumorel::crypto
