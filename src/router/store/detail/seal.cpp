/*
 * Encrypts secrets with AES-256-GCM under one 32-byte key and opens them again, each bound to the
 * owner text it was sealed for. Seal gives a prefix and the Base64 of nonce, ciphertext and tag;
 * Unseal takes that apart and checks the tag. Both get the key from LoadKey, which keeps it in
 * key_ under mu_ after reading it from the data directory. Sealing may create a missing key file,
 * unsealing may not.
 */
#include "router/store/detail/seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"

namespace corvane::store::detail {
namespace {

// GCM's default nonce length, which is why neither direction sets a length on the context.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

base::Error Errno(std::string_view op, std::string_view path, int err) {
  return base::Errorf("%s %q: %s", op, path, std::strerror(err));
}

base::Error CryptoError(std::string_view what) { return base::Errorf("%s failed", what); }

std::string Base64(const std::vector<uint8_t>& bytes) {
  // Four characters for each three bytes begun: 33 bytes give 4 * (35 / 3) = 44. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<uint8_t>> Unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for.
  size_t pad = 0;
  // "QQ==" decodes to n = 3 with pad = 2, which leaves the one real byte.
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Reads a key file without following a link; nothing when there is none.
std::expected<std::optional<std::array<uint8_t, 32>>, base::Error> ReadKeyFile(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::array<uint8_t, 32>>();
    return std::unexpected(Errno("open seal key", path, err));
  }
  // One byte more than a key, so that a longer file is noticed: a 40-byte file stops at 33 and is
  // refused, not cut to its first 32.
  std::array<uint8_t, 33> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Errno("read seal key", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != 32) {
    return std::unexpected(
        base::Errorf("seal key %q holds %d bytes, want 32", path, static_cast<int64_t>(got)));
  }
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), buf.data(), key.size());
  return std::optional<std::array<uint8_t, 32>>(key);
}

// Goes on after short writes and interrupted calls until every byte is written. The error is the
// bare system text; the caller adds the path.
base::Status WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error(std::strerror(errno)));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Writes a new key to a private temporary file and links it into place, which fails when
// the name exists: a reader never sees a partly written key, and of two processes that
// create at once one key wins and both use it.
base::Status CreateKeyFile(const std::string& dir, const std::string& path) {
  std::array<uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(CryptoError("generate seal key"));
  }
  // In the same directory as the key, since a hard link cannot cross file systems. mkostemp
  // replaces the X's in place, so temp then holds the real name for the link and unlink below.
  std::string temp = dir + "/." + std::string(kSealKeyFileName) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(Errno("create seal key", temp, errno));
  auto written = WriteAll(fd, key.data(), key.size());
  // Synced before it is linked, so that after a crash the final name does not stand for a key
  // whose bytes never reached the disk.
  const bool synced = written && ::fsync(fd) == 0;
  // Kept now, because close and unlink may change errno.
  const int sync_err = errno;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(temp.c_str());
    return std::unexpected(written ? Errno("write seal key", temp, sync_err)
                                   : base::Errorf("write seal key %q: %w", temp, written.error()));
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(temp.c_str());
  // EEXIST counts as success: another process linked its key first, and LoadKey then reads that
  // one.
  if (linked != 0 && link_err != EEXIST) {
    return std::unexpected(Errno("create seal key", path, link_err));
  }
  // Syncing the directory makes the new name itself last through a crash. This is best effort: a
  // failure here does not fail the creation.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

SealKeeper::SealKeeper(std::string data_dir) : data_dir_(std::move(data_dir)) {}

SealKeeper::~SealKeeper() {
  // OPENSSL_cleanse, as a plain memset just before destruction could be optimised away.
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::string SealKeeper::KeyPath() const {
  if (data_dir_.empty()) return {};
  return data_dir_ + "/" + std::string(kSealKeyFileName);
}

// Holds the lock through reading and creating, so threads sharing this keeper settle on one key.
// The caller gets a copy and uses it without the lock.
std::expected<SealKeeper::Key, base::Error> SealKeeper::LoadKey(bool create) {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  // With no directory the key lives only in memory: what is sealed with it opens only through this
  // same keeper.
  if (data_dir_.empty()) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return std::unexpected(CryptoError("generate seal key"));
    }
    key_ = key;
    return key;
  }
  const std::string path = KeyPath();
  auto read = ReadKeyFile(path);
  if (!read) return std::unexpected(read.error());
  if (!*read) {
    // A fresh key could not open values sealed earlier, so a caller that only unseals gets the
    // missing file as an error.
    if (!create) return std::unexpected(Errno("open seal key", path, ENOENT));
    if (auto created = CreateKeyFile(data_dir_, path); !created) {
      return std::unexpected(created.error());
    }
    // Read back from the file, not taken from CreateKeyFile, since the key in place may be another
    // process's.
    read = ReadKeyFile(path);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(Errno("open seal key", path, ENOENT));
  }
  key_ = **read;
  return *key_;
}

std::expected<std::string, base::Error> SealKeeper::Seal(std::string_view secret,
                                                         std::string_view owner) {
  if (secret.empty()) return std::string();
  auto key = LoadKey(true);
  if (!key) return std::unexpected(key.error());
  // Nonce, ciphertext, tag: a 5-byte secret takes 12 + 5 + 16 = 33 bytes. GCM adds no padding, so
  // the ciphertext is as long as the secret.
  std::vector<uint8_t> out(kNonceSize + secret.size() + kTagSize);
  // A new nonce for each call, as GCM loses its protection when one repeats under the same key. It
  // also makes equal secrets seal to different texts.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
    return std::unexpected(CryptoError("generate nonce"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  uint8_t* cipher = out.data() + kNonceSize;
  // The order matters: key and nonce, then the owner as authenticated data (null output, so it is
  // not stored), then the secret. The tag exists only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(owner.data()),
                        static_cast<int>(owner.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, reinterpret_cast<const uint8_t*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + secret.size()) != 1) {
    return std::unexpected(CryptoError("encrypt"));
  }
  return std::string(kSealedPrefix) + Base64(out);
}

std::expected<std::string, base::Error> SealKeeper::Unseal(std::string_view stored,
                                                           std::string_view owner) {
  // Text without the prefix is returned unchanged, with no key loaded and no owner checked.
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  auto bytes = Unbase64(stored.substr(kSealedPrefix.size()));
  // At least 28 bytes, or the size below would wrap around; exactly 28 is an empty ciphertext.
  if (!bytes || bytes->size() < kNonceSize + kTagSize) {
    return std::unexpected(base::Error("sealed value is malformed"));
  }
  auto key = LoadKey(false);
  if (!key) return std::unexpected(key.error());
  const size_t size = bytes->size() - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  uint8_t* tag = bytes->data() + kNonceSize + size;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The owner must be the same text as at sealing. The tag has to be set before the final step,
  // which compares it; a wrong key, another owner and altered bytes all fail there alike.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(owner.data()),
                        static_cast<int>(owner.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes->data() + kNonceSize, static_cast<int>(size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    // Decryption writes its output before the tag is checked, so unverified plaintext is wiped and
    // not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(base::Error("sealed value does not open with the store's key"));
  }
  return plain;
}

}  // namespace corvane::store::detail
