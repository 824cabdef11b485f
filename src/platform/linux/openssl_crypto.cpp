// The crypto primitives on OpenSSL 3: EVP for digests and ciphers, BIGNUM for the exponentiation.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <sys/random.h>

#include <cerrno>
#include <climits>

#include "platform/crypto.h"

namespace lumorel::crypto {

Sha256Digest sha256(const void* data, size_t size) {
  Sha256 h;
  h.update(data, size);
  return h.finish();
}

// Keeps the OpenSSL type out of the public header and frees the context with its owner.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// Defaulted here because the unique_ptr can delete State only where that type is complete.
Sha256::~Sha256() = default;
// A moved-from object has no State, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  // An empty piece does not change the digest, so `data` may be null when the size is 0.
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

// Ends the computation: the context is not started again, so one object gives one digest.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

struct Aes128Cbc::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

Aes128Cbc::Aes128Cbc() : state_(std::make_unique<State>()) {}
Aes128Cbc::~Aes128Cbc() = default;

std::unique_ptr<Aes128Cbc> Aes128Cbc::create(CipherDirection direction, const Bytes& key, const Bytes& iv,
                                             int* status) {
  auto fail = [&](int s) -> std::unique_ptr<Aes128Cbc> {
    if (status) *status = s;
    return nullptr;
  };
  // OpenSSL gets bare pointers and reads a full key and block from them, so shorter buffers would
  // be read past their end.
  if (key.size() != kAes128KeySize || iv.size() != kAesBlockSize) return fail(aes_status::kParamError);
  std::unique_ptr<Aes128Cbc> c(new Aes128Cbc());
  // Owned by `c` from here on, so the failure returns below free it.
  c->state_->ctx = EVP_CIPHER_CTX_new();
  if (!c->state_->ctx) return fail(aes_status::kUnspecifiedError);
  if (EVP_CipherInit_ex(c->state_->ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                        direction == CipherDirection::Encrypt ? 1 : 0) != 1) {
    return fail(aes_status::kUnspecifiedError);
  }
  // PKCS#7 padding: encryption appends 1 to 16 bytes, so 32 bytes of input become 48.
  EVP_CIPHER_CTX_set_padding(c->state_->ctx, 1);
  if (status) *status = aes_status::kSuccess;
  return c;
}

int Aes128Cbc::update(const uint8_t* in, size_t size, uint8_t* out, size_t outCapacity, size_t* produced) {
  *produced = 0;
  // Bytes held back from an earlier call may come out now, so the output can exceed this input.
  // With 16-byte blocks, 10 bytes of input require room for 26, even if less is produced.
  if (outCapacity < size + kAesBlockSize) return aes_status::kBufferTooSmall;
  size_t done = 0;
  // EVP takes int lengths; feed very large inputs in slices.
  while (done < size) {
    // Half of INT_MAX also leaves room for outLen to exceed the slice without overflowing an int.
    const int slice = static_cast<int>(std::min<size_t>(size - done, INT_MAX / 2));
    int outLen = 0;
    if (EVP_CipherUpdate(state_->ctx, out + *produced, &outLen, in + done, slice) != 1) {
      return aes_status::kUnspecifiedError;
    }
    *produced += static_cast<size_t>(outLen);
    done += static_cast<size_t>(slice);
  }
  return aes_status::kSuccess;
}

int Aes128Cbc::finish(uint8_t* out, size_t outCapacity, size_t* produced) {
  *produced = 0;
  if (outCapacity < kAesBlockSize) return aes_status::kBufferTooSmall;
  int outLen = 0;
  // When decrypting, this is where input that is not whole blocks, or has malformed padding, comes
  // to light. A wrong key usually shows up here too, but can by chance pass.
  if (EVP_CipherFinal_ex(state_->ctx, out, &outLen) != 1) return aes_status::kDecodeError;
  *produced = static_cast<size_t>(outLen);
  return aes_status::kSuccess;
}

namespace {

std::optional<Bytes> oneShot(CipherDirection direction, const Bytes& key, const Bytes& iv, const uint8_t* data,
                             size_t size, int* status) {
  int s = aes_status::kSuccess;
  auto cipher = Aes128Cbc::create(direction, key, iv, &s);
  if (!cipher) {
    if (status) *status = s;
    return std::nullopt;
  }
  // Always enough for both steps: encrypting 20 bytes allocates 36, update yields 16, and finish,
  // which needs 16 free, finds 20 and adds 16. The result is cut to 32.
  Bytes out(size + kAesBlockSize);
  size_t produced = 0, tail = 0;
  s = cipher->update(data, size, out.data(), out.size(), &produced);
  if (s == aes_status::kSuccess) s = cipher->finish(out.data() + produced, out.size() - produced, &tail);
  if (status) *status = s;
  // Output already produced is dropped, so a caller never gets a partly decrypted text.
  if (s != aes_status::kSuccess) return std::nullopt;
  out.resize(produced + tail);
  return out;
}

}  // namespace

std::optional<Bytes> aes128CbcDecrypt(const Bytes& key, const Bytes& iv, const uint8_t* data, size_t size,
                                      int* status) {
  return oneShot(CipherDirection::Decrypt, key, iv, data, size, status);
}

std::optional<Bytes> aes128CbcEncrypt(const Bytes& key, const Bytes& iv, const uint8_t* data, size_t size,
                                      int* status) {
  return oneShot(CipherDirection::Encrypt, key, iv, data, size, status);
}

// Numbers are unsigned and big-endian. The result carries no leading zeros: 4^3 mod 13 gives the
// single byte 12, and a result of 0 gives empty Bytes. A caller that needs the modulus's width
// must pad on the left.
std::optional<Bytes> modPow(const Bytes& base, const Bytes& exponent, const Bytes& modulus) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  BIGNUM* m = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* r = BN_new();
  std::optional<Bytes> out;
  // A failed allocation, a zero modulus and a failed computation all end as nullopt.
  if (ctx && b && e && m && r && !BN_is_zero(m) && BN_mod_exp(r, b, e, m, ctx) == 1) {
    Bytes bytes(static_cast<size_t>(BN_num_bytes(r)));
    BN_bn2bin(r, bytes.data());
    out = std::move(bytes);
  }
  // The OpenSSL free functions accept null, so one cleanup path serves partial allocation too.
  BN_free(r);
  BN_free(m);
  BN_free(e);
  BN_free(b);
  BN_CTX_free(ctx);
  return out;
}

bool randomBytes(uint8_t* out, size_t size) {
  // The kernel's generator, as OpenSSL's own seeds from: the first RAND_bytes of a process sets up
  // OpenSSL's generators first, about 8 million instructions (most of a plug-in load that draws a
  // session id), where getrandom costs one system call.
  while (size > 0) {
    // getrandom may return fewer bytes than asked for, hence the loop. With flags 0 it waits until
    // the kernel's generator has been seeded.
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The buffer may be partly filled by now, so its contents must not be used after false.
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace lumorel::crypto
