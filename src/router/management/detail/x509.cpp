/*
 * Builds, encodes, loads and checks the P-256 keys and X.509 certificates of the gateway through
 * OpenSSL. New material goes from a caller's random source to a key and a serial, then into a
 * signed certificate as DER, and last into PEM text; loading goes the other way, from PEM files to
 * parsed objects. The functions keep no state of their own but share OpenSSL's per-thread error
 * queue, which is read for error texts and cleared after probes whose failure is an ordinary
 * answer. A self-signed CA has to exist first, since a leaf takes its issuer name and key
 * identifier from the CA certificate.
 */
#include "router/management/detail/x509.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::management::detail {
namespace {

constexpr std::string_view kOrganization = "Vantel";

// Turns a C free function into a stateless deleter, so each alias below stays the size of a raw
// pointer. Free must return void, which is why the BIO alias uses BIO_free_all and not BIO_free,
// which returns int. The BIGNUM alias wipes its number on release because it carries the private
// scalar.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using BN = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using BNCtx = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Freer<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// Frees the stack together with the entries in it, so a GENERAL_NAME that was pushed must not be
// freed separately.
void FreeNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
void FreeConstraints(BASIC_CONSTRAINTS* bc) { BASIC_CONSTRAINTS_free(bc); }
using Names = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, FreeNames>>;
using Constraints = std::unique_ptr<BASIC_CONSTRAINTS, Freer<BASIC_CONSTRAINTS, FreeConstraints>>;

// The library's newest queued error as text (the queue emptied), or `fallback`.
base::Error LibraryError(std::string_view fallback) {
  unsigned long code = 0;
  // The loop ends with the error queued last, which is usually the outermost one, and leaves
  // nothing behind for a later failure to pick up by mistake.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return base::Error(std::string(fallback));
  std::array<char, 256> text{};
  ERR_error_string_n(last, text.data(), text.size());
  return base::Error(base::Sprintf("%s: %s", fallback, text.data()));
}

// The address a host names when it is a plain IP address (a zone cannot be written into a
// certificate, so such a host is a name).
std::optional<netaddr::Addr> HostIP(std::string_view host) {
  auto addr = netaddr::ParseAddr(host);
  if (!addr || !addr->Zone().empty()) return std::nullopt;
  return *addr;
}

// Copies the bytes out, because the buffer belongs to the BIO and goes away with it. An empty BIO
// gives an empty string.
std::string BytesOf(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// An empty result means failure, since even a block without content has its BEGIN and END lines.
// EncodeECPrivateKey relies on this.
std::string PEMBlock(const char* type, std::string_view der) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  if (PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return {};
  }
  return BytesOf(bio.get());
}

struct PEMData {
  std::string type;
  std::string bytes;
};

// The first PEM block of `text`, or nothing.
std::optional<PEMData> FirstPEMBlock(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  // These three are set by PEM_read_bio on success and then belong to the caller. They stay null
  // when no block is found, and OPENSSL_free accepts null, so one clean-up serves both outcomes.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int found = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // A text without a PEM block leaves an error in the queue. It is dropped here because the
  // callers report their own message, and a later LibraryError must not show it.
  ERR_clear_error();
  std::optional<PEMData> out;
  if (found == 1) out = PEMData{name, std::string(reinterpret_cast<char*>(data), len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// Reads chunks until a read returns zero bytes, so the size need not be known beforehand. An empty
// file gives an empty string, not an error, and FirstPEMBlock then finds nothing in it.
std::expected<std::string, base::Error> ReadWhole(const std::string& path) {
  auto file = base::File::Open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::array<char, 8192> chunk{};
  while (true) {
    auto n = file->Read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(chunk.data(), *n);
  }
}

// The DER of an ECPrivateKey (RFC 5915): a SEQUENCE whose first member is an INTEGER and
// whose second is an OCTET STRING. A PKCS #8 wrapping has a SEQUENCE second, and the
// library would otherwise read it as well.
bool LooksLikeSEC1(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0;
  int cls = 0;
  // Reads one tag and length and moves p to the content. With descend set, p stays there so that
  // the next call sees the first member; otherwise the content is skipped. For 30 77 02 01 01 04
  // 20 the calls match the SEQUENCE, then the INTEGER with its one byte skipped, then the OCTET
  // STRING tag 04.
  auto next = [&](int want, bool descend) {
    const long left = end - p;
    const int ret = ASN1_get_object(&p, &len, &tag, &cls, left);
    // Bit 0x80 reports a malformed header or a length that runs past the remaining bytes. Checking
    // it first keeps the skip below inside the buffer.
    if ((ret & 0x80) != 0 || tag != want || cls != V_ASN1_UNIVERSAL) return false;
    if (!descend) p += len;
    return true;
  };
  return next(V_ASN1_SEQUENCE, true) && next(V_ASN1_INTEGER, false) &&
         next(V_ASN1_OCTET_STRING, false);
}

// The shape test has to come before d2i_PrivateKey, which accepts more forms than this one. The
// curve is not checked here.
std::expected<PKey, base::Error> ParseSEC1(std::string_view der) {
  if (!LooksLikeSEC1(der)) return std::unexpected(base::Error("not a SEC 1 EC private key"));
  // The d2i functions advance the pointer they are given, so they work on a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return std::unexpected(LibraryError("parse EC private key"));
  return key;
}

base::Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, which would
  // make an absent date look like a real one. Both failures give a default base::Time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local time
  // zone.
  return base::Time::FromUnix(static_cast<int64_t>(::timegm(&tm)));
}

// Builds an extension from OpenSSL's configuration syntax, so value should be fixed text and not
// outside input. The context names the issuer and the subject certificate, from which "hash" and
// "keyid" take their keys; the subject's public key must therefore be set already.
bool AddConfExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// One entry per host, built as values: a host text never passes through the library's
// extension syntax.
base::Status AddSubjectAltNames(X509* cert, const std::vector<std::string>& hosts) {
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return std::unexpected(LibraryError("allocate subject alternative names"));
  for (const std::string& host : hosts) {
    // The entry is a raw pointer until the push hands it to names, so each failure path before
    // that has to free it.
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) return std::unexpected(LibraryError("allocate subject alternative name"));
    if (auto ip = HostIP(host)) {
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      const auto v4 = ip->As4();
      const auto v6 = ip->As16();
      const bool set = ip->Is4() ? ASN1_OCTET_STRING_set(value, v4.data(), 4) == 1
                                 : ASN1_OCTET_STRING_set(value, v6.data(), 16) == 1;
      if (value == nullptr || !set) {
        ASN1_OCTET_STRING_free(value);
        GENERAL_NAME_free(name);
        return std::unexpected(LibraryError("encode IP address"));
      }
      // From here the entry owns value, and freeing the entry frees both.
      GENERAL_NAME_set0_value(name, GEN_IPADD, value);
    } else {
      // IA5String is 7-bit, so an internationalised name must arrive in its ASCII "xn--" form. The
      // unsigned type is essential: the UTF-8 byte 0xc3 would be negative in a signed char and
      // pass the comparison.
      for (unsigned char c : host) {
        if (c >= 0x80) {
          GENERAL_NAME_free(name);
          return std::unexpected(
              base::Errorf("DNS name %q cannot be encoded as an IA5String", host));
        }
      }
      ASN1_IA5STRING* value = ASN1_IA5STRING_new();
      if (value == nullptr ||
          ASN1_STRING_set(value, host.data(), static_cast<int>(host.size())) != 1) {
        ASN1_IA5STRING_free(value);
        GENERAL_NAME_free(name);
        return std::unexpected(LibraryError("encode DNS name"));
      }
      GENERAL_NAME_set0_value(name, GEN_DNS, value);
    }
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      return std::unexpected(LibraryError("add subject alternative name"));
    }
  }
  // Encodes the list into the certificate and leaves names as the owner of the stack. The 0 marks
  // the extension as not critical, and the default mode fails if the certificate already has one.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(LibraryError("add subject alternative names"));
  }
  return {};
}

// Appends O and then CN, each as its own component. OpenSSL limits a common name to 64 characters,
// so a longer one makes this return false and the certificate fail.
bool SetName(X509_NAME* name, std::string_view common_name) {
  auto add = [name](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  return add("O", kOrganization) && add("CN", common_name);
}

// Overwrites the certificate's own field in place, at whole-second precision. ASN1_TIME_set
// chooses UTCTime up to 2049 and GeneralizedTime from 2050.
bool SetTime(ASN1_TIME* field, base::Time t) {
  return ASN1_TIME_set(field, static_cast<time_t>(t.UnixSeconds())) != nullptr;
}

}  // namespace

// Draws the scalar itself instead of using OpenSSL's generator, so the key depends on the random
// source alone. It then computes the public point and imports both halves as one key pair.
std::expected<PKey, base::Error> GenerateP256Key(const RandomSource& random) {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BNCtx bn_ctx(BN_CTX_new());
  BN scalar(BN_secure_new());
  if (!group || !bn_ctx || !scalar) return std::unexpected(LibraryError("allocate P-256 key"));
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Rejection sampling keeps the scalar uniform; a sound source almost never needs a second
  // draw.
  for (int attempt = 0;; ++attempt) {
    // 32 bytes match the 256-bit group order, so a draw needs no masking or reduction, either of
    // which could spoil the even distribution.
    std::array<unsigned char, 32> bytes{};
    if (auto drawn = random(bytes); !drawn) return std::unexpected(drawn.error());
    BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), scalar.get());
    // The scalar now holds the secret, so the stack copy is wiped on every pass, including those
    // whose draw is rejected.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0) break;
    // Attempts count from 0, so this gives up after 64 draws. A stuck source, for example one that
    // returns only 0xff bytes, is above the order each time and would otherwise loop forever.
    if (attempt == 63) {
      return std::unexpected(base::Error("random source gives no usable P-256 private key"));
    }
  }
  Point point(EC_POINT_new(group.get()));
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bn_ctx.get()) != 1) {
    return std::unexpected(LibraryError("compute P-256 public key"));
  }
  // An uncompressed point takes 65 bytes: the prefix 0x04, then 32 bytes each for x and y.
  std::array<unsigned char, 65> pub{};
  const size_t pub_len = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                            pub.data(), pub.size(), bn_ctx.get());
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (pub_len == 0 || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub_len) !=
          1) {
    return std::unexpected(LibraryError("build P-256 key"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::unexpected(LibraryError("build P-256 key"));
  }
  // Ownership of the imported key passes to the returned PKey. It does not depend on the
  // parameters or the scalar, which are released here.
  return PKey(key);
}

// Gives raw bytes, and CreateCertificate turns them into the INTEGER. A first byte of 0x80 or more
// makes the encoding 17 bytes long, because DER adds a zero byte to keep the number positive; that
// is still within the 20 bytes X.509 allows.
std::expected<std::string, base::Error> RandomSerial(const RandomSource& random) {
  std::string bytes(16, '\0');
  if (auto drawn = random(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
      !drawn) {
    return std::unexpected(base::Errorf("generate certificate serial: %w", drawn.error()));
  }
  return bytes;
}

// The order of steps matters: the subject name and public key go in first because the issuer name
// and the key identifiers may be read from this same certificate, and signing comes last because
// the signature covers everything before it.
std::expected<std::string, base::Error> CreateCertificate(const Profile& profile, EVP_PKEY* subject,
                                                          const CertAndKey* issuer) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(LibraryError("allocate certificate"));
  X509* x = cert.get();
  BN serial_bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(profile.serial.data()),
                         static_cast<int>(profile.serial.size()), nullptr));
  if (X509_set_version(x, X509_VERSION_3) != 1 || !serial_bn ||
      BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(x)) == nullptr ||
      !SetTime(X509_getm_notBefore(x), profile.now.Add(-std::chrono::minutes(5))) ||
      !SetTime(X509_getm_notAfter(x), profile.now.Add(profile.validity)) ||
      X509_set_pubkey(x, subject) != 1 || !SetName(X509_get_subject_name(x), profile.common_name)) {
    return std::unexpected(LibraryError("fill certificate"));
  }
  // Without an issuer the certificate signs itself, and signer_cert is x. The issuer name copied
  // below is then the subject name that was just set.
  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : x;
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : subject;
  if (X509_set_issuer_name(x, X509_get_subject_name(signer_cert)) != 1) {
    return std::unexpected(LibraryError("set certificate issuer"));
  }
  bool extended = false;
  if (profile.ca) {
    // A path length of 0 lets this CA sign leaf certificates but no further CAs. The subject key
    // identifier is what a leaf's "keyid" copies, so a CA without it could not issue leaves here.
    extended =
        AddConfExtension(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
        AddConfExtension(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
        AddConfExtension(x, signer_cert, NID_subject_key_identifier, "hash");
  } else {
    extended = AddConfExtension(x, signer_cert, NID_key_usage, "critical,digitalSignature") &&
               AddConfExtension(x, signer_cert, NID_ext_key_usage, "serverAuth") &&
               AddConfExtension(x, signer_cert, NID_authority_key_identifier, "keyid");
  }
  if (!extended) return std::unexpected(LibraryError("add certificate extensions"));
  // Hosts in a CA profile are ignored. A leaf without hosts gets no subject alternative names at
  // all, since an empty list is not a valid extension.
  if (!profile.ca && !profile.hosts.empty()) {
    if (auto added = AddSubjectAltNames(x, profile.hosts); !added) {
      return std::unexpected(added.error());
    }
  }
  if (X509_sign(x, signer_key, EVP_sha256()) <= 0) {
    return std::unexpected(LibraryError("sign certificate"));
  }
  unsigned char* der = nullptr;
  // With der null on entry, i2d_X509 allocates the buffer itself, and it must go back through
  // OPENSSL_free.
  const int len = i2d_X509(x, &der);
  if (len <= 0) return std::unexpected(LibraryError("encode certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::expected<std::string, base::Error> EncodeECPrivateKey(EVP_PKEY* key) {
  // "type-specific" selects the bare ECPrivateKey structure, the form that LooksLikeSEC1 accepts
  // on loading, rather than a PKCS #8 wrapping.
  Encoder encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &der, &len) != 1) {
    return std::unexpected(
        base::Errorf("encode EC private key: %w", LibraryError("encode SEC 1 key")));
  }
  std::string bytes(reinterpret_cast<char*>(der), len);
  // Both DER copies hold the private key and are wiped, this one at once and the string after
  // PEMBlock has read it. The returned PEM still contains the key and is the caller's to protect.
  OPENSSL_clear_free(der, len);
  std::string pem = PEMBlock("EC PRIVATE KEY", bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (pem.empty()) {
    return std::unexpected(base::Errorf("encode EC private key: %w", LibraryError("write PEM")));
  }
  return pem;
}

std::string CertificatePEM(std::string_view der) { return PEMBlock("CERTIFICATE", der); }

std::expected<Cert, base::Error> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(LibraryError("parse certificate"));
  return cert;
}

// Does not check that the certificate and the key belong together; LeafCertificateReusable does
// that for a leaf.
std::expected<CertAndKey, base::Error> LoadCertificateAndKey(const std::string& cert_path,
                                                             const std::string& key_path) {
  auto cert_text = ReadWhole(cert_path);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto cert_block = FirstPEMBlock(*cert_text);
  if (!cert_block || cert_block->type != "CERTIFICATE") {
    return std::unexpected(base::Errorf("%s does not contain a PEM certificate", cert_path));
  }
  auto cert = ParseCertificate(cert_block->bytes);
  if (!cert) return std::unexpected(cert.error());
  auto key_text = ReadWhole(key_path);
  if (!key_text) return std::unexpected(key_text.error());
  auto key_block = FirstPEMBlock(*key_text);
  // Wiped before the result is examined, so the key text is cleared even when no block was found.
  // key_block has its own copy.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key_block) {
    return std::unexpected(base::Errorf("%s does not contain a PEM private key", key_path));
  }
  auto key = ParseSEC1(key_block->bytes);
  OPENSSL_cleanse(key_block->bytes.data(), key_block->bytes.size());
  if (!key) return std::unexpected(key.error());
  // The DER is moved out last, after parsing has read it. It is the content of the file's block,
  // not a new encoding of the parsed certificate.
  return CertAndKey{std::move(*cert), std::move(*key), std::move(cert_block->bytes)};
}

bool KeysMatch(EVP_PKEY* a, EVP_PKEY* b) {
  if (a == nullptr || b == nullptr) return false;
  if (EVP_PKEY_get_base_id(a) != EVP_PKEY_EC || EVP_PKEY_get_base_id(b) != EVP_PKEY_EC)
    return false;
  // Compares curve and public point only, so a certificate's public key can be tested against a
  // full key pair. Any result other than 1, including the negative ones for keys that cannot be
  // compared, counts as different.
  const bool equal = EVP_PKEY_eq(a, b) == 1;
  ERR_clear_error();
  return equal;
}

bool IsCA(X509* cert) {
  // A missing, repeated or undecodable extension gives null, and the certificate then counts as no
  // CA.
  Constraints bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)));
  return bc && bc->ca != 0;
}

base::Time NotBefore(X509* cert) { return FromASN1(X509_get0_notBefore(cert)); }
base::Time NotAfter(X509* cert) { return FromASN1(X509_get0_notAfter(cert)); }

bool LeafCertificateReusable(const CertAndKey& leaf, const std::vector<std::string>& hosts,
                             base::Time now, std::chrono::nanoseconds min_remaining) {
  X509* cert = leaf.cert.get();
  if (cert == nullptr || !leaf.key || IsCA(cert)) return false;
  if (!KeysMatch(X509_get0_pubkey(cert), leaf.key.get())) return false;
  // The end must lie strictly beyond the margin: with 24 hours required at noon, a certificate
  // ending at noon tomorrow is refused, and one ending a second later passes.
  if (!NotAfter(cert).After(now.Add(min_remaining)) || NotBefore(cert).After(now)) return false;
  Names names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Looks for one entry that covers the host; surplus entries in the certificate do no harm.
  // Without the extension names is null and no host is covered, though an empty host list still
  // passes.
  auto covered = [&names](const std::string& host) {
    const std::optional<netaddr::Addr> ip = HostIP(host);
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      if (ip && name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* value = name->d.iPAddress;
        const int len = ASN1_STRING_length(value);
        const unsigned char* data = ASN1_STRING_get0_data(value);
        netaddr::Addr entry;
        if (len == 4) {
          std::array<uint8_t, 4> b{};
          std::copy(data, data + 4, b.begin());
          entry = netaddr::AddrFrom4(b);
        } else if (len == 16) {
          std::array<uint8_t, 16> b{};
          std::copy(data, data + 16, b.begin());
          entry = netaddr::AddrFrom16(b);
        } else {
          continue;
        }
        if (entry.Unmap() == ip->Unmap()) return true;
      } else if (!ip && name->type == GEN_DNS) {
        const ASN1_IA5STRING* value = name->d.dNSName;
        const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                    static_cast<size_t>(ASN1_STRING_length(value)));
        // The comparison is literal, so an entry "*.example.com" does not cover "a.example.com".
        if (base::EqualFold(text, host)) return true;
      }
    }
    return false;
  };
  for (const std::string& host : hosts) {
    if (!covered(host)) return false;
  }
  return true;
}

// The 32 digest bytes give 64 digits and 31 colons, 95 characters in all; a byte 0x3f is written
// "3F". An empty string means the digest failed.
std::string CertificateFingerprintSHA256(std::string_view der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace corvane::management::detail
