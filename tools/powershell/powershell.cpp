// powershell.exe (System32/WindowsPowerShell/v1.0): runs only the system's own
// scripts, each recognised by its exact text and argument form; anything else
// is refused with a line on standard error and exit code 1, before anything is
// checked or started. No shell ever runs: each script is a C++ function doing
// what the PowerShell text does, with the same exit codes.
//
// The Authenticode script (-NoProfile -NonInteractive -Command <script>):
//   1  TESSARYN_VERIFY_PATH is unset or names no regular file (or another step
//      fails, as an error under $ErrorActionPreference = 'Stop' would)
//   3  the signature is not valid: `osslsigncode verify` against the machine's
//      trust file fails, or the signature names no signer
//   4  the signer certificate's SHA-256 (its DER, lower-case hexadecimal)
//      differs, compared case-sensitively, from TESSARYN_VERIFY_CERT_SHA256
//   0  otherwise
//
// The package identity script (-NoLogo -NoProfile -NonInteractive -Command
// <script>): the script this build embeds is POSIX sh, run by /bin/sh with
// PATH=/usr/bin:/bin and neither ENV nor BASH_ENV, the machine's trust file
// as its first argument and this program as its second; its exit code and
// streams are the stand-in's. Where the PowerShell script compiles a type of
// its own to examine the signature, the sh script starts this program with
// -PackageSignature <signature> <content> <trust file> <pinned digest>, which
// writes the signer certificate's SHA-256 (lower-case hexadecimal) and exits
//   0  when the detached CMS signature is "Valid": it verifies by the
//      algorithm its SignerInfo names, held as a counter-signer's is
//      (below), every counter-signer its signer carries is verified, and its
//      signer's chain leads to a root of the trust file at the time of every
//      counter-signer (now when there is none, or when the signer states
//      lifetime signing), every certificate of it that states extended key
//      usages allowing code signing (the signer must state them);
//   0  when it is the pinned signer's: the signature verifies (as above)
//      with that certificate as its only root, inside its validity period
//      now and at the time of its one counter-signer, which is a verified
//      RFC 3161 token;
//   3  otherwise, and 1 with a line on standard error when it cannot run.
// The counter-signers are the RFC 3161 tokens, in either attribute that
// holds one (id-aa-timeStampToken, or Authenticode's own
// 1.3.6.1.4.1.311.3.3.1), whose signed attributes name TSTInfo as their
// content type, over a SHA-2 digest of the signature value, and
// the PKCS#9 counter-signatures, whose signed attributes carry one such
// digest and one signing time. Each is verified at its own time: its
// signature verifies by the algorithm its SignerInfo names (RSA PKCS#1 v1.5,
// RSA-PSS with its parameters, its mask MGF1 of its own digest, or ECDSA),
// which must be of its certificate's key and hash with its SignerInfo's
// digest, and that certificate states time stamping and leads to a root of
// the trust file then, every certificate of that chain that states extended
// key usages allowing time stamping. On every road, every certificate whose
// signature a chain's building checks (all but its trust anchor) that is
// signed with RSA-PSS masks with MGF1 of its own digest too.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "admission/package_identity_script.h"
#include "crypto/sha.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "update_manifest/authenticode_script.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;

constexpr const char* kOsslsigncode = "/usr/bin/osslsigncode";

constexpr int kFailed = 1;
constexpr int kSignatureInvalid = 3;
constexpr int kOtherSigner = 4;

constexpr std::string_view kPackageSignatureOption = "-PackageSignature";

int failed(std::string_view why) {
  fmt::print(stderr, "powershell.exe: {}\n", why);
  return kFailed;
}

// Runs osslsigncode with its output discarded and its errors on ours; the
// exit code, or none when it could not run to its end.
std::optional<platform::ExitCode> osslsigncode(std::vector<std::string> arguments) {
  auto process = platform::spawn({.program = kOsslsigncode,
                                  .arguments = std::move(arguments),
                                  .std_in = platform::Stdio::null(),
                                  .std_out = platform::Stdio::null(),
                                  .std_err = platform::Stdio::inherit()});
  if (!process) {
    fmt::print(stderr, "powershell.exe: failed to start {}: {}\n", kOsslsigncode,
               process.error().text());
    return std::nullopt;
  }
  auto ended = process->wait();
  if (!ended) return std::nullopt;
  return *ended;
}

template <auto Free>
struct Freed {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Freed<Free>>;

using Pkcs7 = Owned<PKCS7, PKCS7_free>;

std::string sha256_hex(std::span<const unsigned char> bytes) {
  return fmt::format("{:02x}", fmt::join(crypto::compute_sha256(bytes), ""));
}

std::string certificate_sha256(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string hex;
  if (length > 0) hex = sha256_hex({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return hex;
}

// The SHA-256 of the DER of the PKCS#7's first signer, as lower-case
// hexadecimal; empty when there is none.
std::string signer_digest(const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  Pkcs7 p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return {};
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr) return {};
  std::string hex;
  if (sk_X509_num(signers) > 0) hex = certificate_sha256(sk_X509_value(signers, 0));
  sk_X509_free(signers);
  return hex;
}

int check_authenticode_signer() {
  const char* path = std::getenv(update_manifest::kAuthenticodeVariablePath.data());
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return failed("TESSARYN_VERIFY_PATH names no file");
  auto trust = platform::machine_trust_file();
  if (!trust) return failed(trust.error());

  auto verified = osslsigncode({"verify", "-in", path, "-CAfile", trust->string()});
  if (!verified) return kFailed;
  if (*verified != 0) return kSignatureInvalid;

  std::error_code no_temp;
  auto folder =
      platform::PrivateFolder::create(fs::temp_directory_path(no_temp), "tessaryn-authenticode-");
  if (!folder)
    return failed(fmt::format("failed to create a temporary folder: {}", folder.error().text()));
  const fs::path signature = folder->path() / "signature.p7";
  auto extracted = osslsigncode({"extract-signature", "-in", path, "-out", signature.string()});
  if (!extracted) return kFailed;
  if (*extracted != 0) return failed("the signature could not be extracted");
  std::ifstream in(signature, std::ios::binary);
  std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return failed("the extracted signature could not be read");

  const std::string digest = signer_digest(der);
  if (digest.empty()) return kSignatureInvalid;
  const char* expected = std::getenv(update_manifest::kAuthenticodeVariableDigest.data());
  if (expected == nullptr || digest != expected) return kOtherSigner;
  return 0;
}

// ---- The package signature (the pinned verification's counterpart) ----

using Cms = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using Bio = Owned<BIO, BIO_free>;
using TstInfo = Owned<TS_TST_INFO, TS_TST_INFO_free>;
using SignerInfo = Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using Usages = Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using Algorithm = Owned<X509_ALGOR, X509_ALGOR_free>;
using PssParameters = Owned<RSA_PSS_PARAMS, RSA_PSS_PARAMS_free>;

// The trust file's roots, for a check whose purpose the caller's steps decide.
Store trust_store(const char* trust_file) {
  Store store(X509_STORE_new());
  if (store && X509_STORE_load_file(store.get(), trust_file) != 1) store.reset();
  return store;
}

// Verifies the detached signature over `content` against `store`'s roots,
// with the certificate's purpose left to the caller.
bool signature_verifies(CMS_ContentInfo* cms, const char* content, X509_STORE* store) {
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store), X509_PURPOSE_ANY);
  Bio data(BIO_new_file(content, "rb"));
  const bool verified =
      data && CMS_verify(cms, nullptr, store, data.get(), nullptr, CMS_BINARY) == 1;
  ERR_clear_error();
  return verified;
}

void free_certificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using Certificates = Owned<STACK_OF(X509), free_certificates>;
using StoreContext = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Object = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;

bool states_usages(X509* certificate) {
  return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0;
}

// The digest an RSA-PSS AlgorithmIdentifier signs with (SHA-1 where its
// parameters name none), when its mask is MGF1 of that same digest (MGF1
// with SHA-1 where they name no mask, as OpenSSL reads them); NID_undef
// otherwise. Windows' PSS verification takes one digest for both, so it
// verifies no signature whose mask hashes with another: not a SignerInfo's,
// nor a certificate's.
int pss_digest(const X509_ALGOR* named) {
  const PssParameters parameters(static_cast<RSA_PSS_PARAMS*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), named->parameter)));
  if (!parameters) return NID_undef;
  const int hash = parameters->hashAlgorithm != nullptr
                       ? OBJ_obj2nid(parameters->hashAlgorithm->algorithm)
                       : NID_sha1;
  int mask = NID_sha1;
  if (parameters->maskGenAlgorithm != nullptr) {
    if (OBJ_obj2nid(parameters->maskGenAlgorithm->algorithm) != NID_mgf1) return NID_undef;
    const Algorithm mask_hash(static_cast<X509_ALGOR*>(ASN1_TYPE_unpack_sequence(
        ASN1_ITEM_rptr(X509_ALGOR), parameters->maskGenAlgorithm->parameter)));
    if (!mask_hash) return NID_undef;
    mask = OBJ_obj2nid(mask_hash->algorithm);
  }
  return mask == hash ? hash : NID_undef;
}

// Whether `certificate`'s signature, where it is RSA-PSS, masks with the
// digest it signs with.
bool masks_with_its_own_digest(const X509* certificate) {
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, certificate);
  return algorithm != nullptr &&
         (OBJ_obj2nid(algorithm->algorithm) != NID_rsassaPss || pss_digest(algorithm) != NID_undef);
}

// Whether `certificate`, which must state extended key usages, leads to a
// root of `roots` at `at` (now when unset), `untrusted` offering the
// intermediates, for `usage` (an XKU_ flag): usages narrow along a chain, so
// every certificate of it that states extended key usages must allow it.
// Which other usages they state, and whether critically, is not asked.
// Every certificate whose signature the building checked, all but the trust
// anchor, is held to the mask rule: OpenSSL's verification takes any mask,
// and where Windows cannot verify a certificate's signature its chain has an
// error there.
bool chain_allows(X509_STORE* roots, X509* certificate, STACK_OF(X509) * untrusted,
                  std::optional<std::time_t> at, std::uint32_t usage) {
  if (!states_usages(certificate)) return false;
  StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), roots, certificate, untrusted) != 1)
    return false;
  if (at) X509_STORE_CTX_set_time(context.get(), 0, *at);
  bool valid = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  const int anchor = sk_X509_num(chain) - 1;
  for (int i = 0; valid && i <= anchor; ++i) {
    X509* link = sk_X509_value(chain, i);
    valid = (!states_usages(link) || (X509_get_extended_key_usage(link) & usage) != 0) &&
            (i == anchor || masks_with_its_own_digest(link));
  }
  return valid;
}

// Authenticode's lifetime-signing usage: its signatures lapse with the
// certificate, whatever time stamps they carry.
constexpr const char* kLifetimeSigning = "1.3.6.1.4.1.311.10.3.13";

bool states_lifetime_signing(X509* certificate) {
  const Object lifetime(OBJ_txt2obj(kLifetimeSigning, 1));
  // Without the name to compare with, the signer is judged now: never more
  // leniently than it should be.
  if (!lifetime) return true;
  Usages usages(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
  for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages.get()); ++i)
    if (OBJ_cmp(sk_ASN1_OBJECT_value(usages.get(), i), lifetime.get()) == 0) return true;
  return false;
}

// "Valid": the signature verifies over `content`, and its signer's chain,
// built with the signature's own certificates as intermediates, leads to a
// root of `machine` for code signing at the time of each of its
// counter-signers, `dated_by` (now when there is none, or when the signer
// states lifetime signing). Windows dates the chain by one of them, of its
// own choosing: holding every one is never more lenient. The signer must
// state extended key usages, where Windows would take a signer stating none
// as good for every purpose.
bool valid_under_machine_trust(CMS_ContentInfo* cms, X509* signer, STACK_OF(X509) * intermediates,
                               const char* content, X509_STORE* machine,
                               const std::vector<std::time_t>& dated_by) {
  Bio data(BIO_new_file(content, "rb"));
  const bool intact = data && CMS_verify(cms, nullptr, machine, data.get(), nullptr,
                                         CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  ERR_clear_error();
  if (!intact) return false;
  if (dated_by.empty() || states_lifetime_signing(signer))
    return chain_allows(machine, signer, intermediates, std::nullopt, XKU_CODE_SIGN);
  for (const std::time_t at : dated_by)
    if (!chain_allows(machine, signer, intermediates, at, XKU_CODE_SIGN)) return false;
  return true;
}

// Authenticode's own attribute for an RFC 3161 counter-signature, which
// OpenSSL has no name for.
constexpr const char* kAuthenticodeTimeStamp = "1.3.6.1.4.1.311.3.3.1";

// The digest a counter-signer names for the signature value, when it is one
// of SHA-2.
const EVP_MD* sha2_digest(const ASN1_OBJECT* algorithm) {
  switch (OBJ_obj2nid(algorithm)) {
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha512_224:
    case NID_sha512_256:
      return EVP_get_digestbyobj(algorithm);
    default:
      return nullptr;
  }
}

// Whether `stated` is the `digest` of `bytes`.
bool states_digest_of(const ASN1_OCTET_STRING* stated, const EVP_MD* digest,
                      const ASN1_OCTET_STRING* bytes) {
  std::vector<unsigned char> expected(static_cast<std::size_t>(EVP_MD_get_size(digest)));
  unsigned int length = 0;
  return EVP_Digest(ASN1_STRING_get0_data(bytes),
                    static_cast<std::size_t>(ASN1_STRING_length(bytes)), expected.data(), &length,
                    digest, nullptr) == 1 &&
         length == expected.size() && stated != nullptr &&
         static_cast<std::size_t>(ASN1_STRING_length(stated)) == expected.size() &&
         std::equal(expected.begin(), expected.end(), ASN1_STRING_get0_data(stated));
}

std::optional<std::time_t> utc_time(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

// The SEQUENCE an attribute value holds, read whole by `read`.
template <typename T, auto Read>
T read_whole(const ASN1_TYPE* value) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return T();
  const unsigned char* cursor = value->value.sequence->data;
  const unsigned char* end = cursor + value->value.sequence->length;
  T read(Read(nullptr, &cursor, value->value.sequence->length));
  if (cursor != end) read.reset();
  return read;
}

// The signature algorithm a SignerInfo names, the signer's or a
// counter-signer's, as one that ASN1_item_verify reads with its parameters,
// when it is RSA PKCS#1 v1.5, RSA-PSS or ECDSA, of `key`'s type, hashing with
// `digest` (the SignerInfo's own); none otherwise. CMS names PKCS#1 v1.5 and
// ECDSA by the key's type (rsaEncryption, id-ecPublicKey) as often as by the
// signature's (sha256WithRSAEncryption, ecdsa-with-SHA256); a name that
// states another digest than the SignerInfo's leaves the one signed with in
// doubt.
Algorithm signature_algorithm(const X509_ALGOR* named, const EVP_MD* digest, EVP_PKEY* key) {
  if (named == nullptr || digest == nullptr || key == nullptr) return {};
  const int nid = OBJ_obj2nid(named->algorithm);
  const int hash = EVP_MD_get_type(digest);
  if (nid == NID_rsassaPss) {
    // RSA-PSS names its hash among its parameters; the salt length and mask
    // the verification reads there too.
    if (pss_digest(named) != hash || (!EVP_PKEY_is_a(key, "RSA") && !EVP_PKEY_is_a(key, "RSA-PSS")))
      return {};
    return Algorithm(X509_ALGOR_dup(named));
  }
  int key_type = nid;
  int signature = nid;
  if (nid == NID_rsaEncryption || nid == NID_X9_62_id_ecPublicKey) {
    if (OBJ_find_sigid_by_algs(&signature, hash, key_type) != 1) return {};
  } else {
    int named_hash = NID_undef;
    if (OBJ_find_sigid_algs(nid, &named_hash, &key_type) != 1 || named_hash != hash ||
        (key_type != NID_rsaEncryption && key_type != NID_X9_62_id_ecPublicKey))
      return {};
  }
  // A key of another type is refused here: OpenSSL's CMS verification
  // would verify an ECDSA signature named rsaEncryption.
  if (!EVP_PKEY_is_a(key, OBJ_nid2sn(key_type))) return {};
  Algorithm algorithm(X509_ALGOR_new());
  if (!algorithm ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(signature), V_ASN1_UNDEF, nullptr) != 1)
    return {};
  return algorithm;
}

// The time a token gives, when it is a time stamp that binds `signature`
// (a SHA-2 digest of it, as RFC 3161's appendix on signature time-stamps
// says), whose own signature verifies by its own algorithm, and whose
// certificate states time stamping and leads to a root of the trust file
// for it at that time: every certificate of its chain must have been valid
// when the stamp was made, however long ago they expired. Read as CMS:
// OpenSSL's PKCS#7 verification knows no RSA-PSS.
std::optional<std::time_t> verified_time_stamp(const ASN1_TYPE* value,
                                               const ASN1_OCTET_STRING* signature,
                                               const char* trust_file) {
  auto token = read_whole<Cms, d2i_CMS_ContentInfo>(value);
  if (!token || OBJ_obj2nid(CMS_get0_type(token.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(token.get())) != NID_id_smime_ct_TSTInfo)
    return std::nullopt;
  ASN1_OCTET_STRING** content = CMS_get0_content(token.get());
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(token.get());
  if (content == nullptr || *content == nullptr || sk_CMS_SignerInfo_num(signers) != 1)
    return std::nullopt;
  const unsigned char* cursor = ASN1_STRING_get0_data(*content);
  const unsigned char* end = cursor + ASN1_STRING_length(*content);
  TstInfo info(d2i_TS_TST_INFO(nullptr, &cursor, ASN1_STRING_length(*content)));
  if (!info || cursor != end || TS_TST_INFO_get_version(info.get()) != 1) return std::nullopt;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const EVP_MD* digest = sha2_digest(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  const auto made_at = utc_time(TS_TST_INFO_get_time(info.get()));
  if (digest == nullptr || !made_at) return std::nullopt;
  if (!states_digest_of(TS_MSG_IMPRINT_get_msg(imprint), digest, signature)) return std::nullopt;

  CMS_set1_signers_certs(token.get(), nullptr, 0);
  CMS_SignerInfo* stamp = sk_CMS_SignerInfo_value(signers, 0);
  // The content type the authority signed, not the token's unsigned name
  // for it, which OpenSSL's verification does not hold to it: an authority
  // that also signs code or documents signs other content, and its
  // signature of bytes that read as a TSTInfo, named a token, would date the
  // signer whenever those bytes say.
  const auto* signed_type = static_cast<const ASN1_OBJECT*>(CMS_signed_get0_data_by_OBJ(
      stamp, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
  if (signed_type == nullptr || OBJ_obj2nid(signed_type) != NID_id_smime_ct_TSTInfo)
    return std::nullopt;
  EVP_PKEY* key = nullptr;
  X509* authority = nullptr;
  X509_ALGOR* digest_algorithm = nullptr;
  X509_ALGOR* named = nullptr;
  CMS_SignerInfo_get0_algs(stamp, &key, &authority, &digest_algorithm, &named);
  // Read twice, here and by the CMS verification below, but from the one
  // decoded SignerInfo: what that verification verifies by is what was
  // judged here, and it reads the parameters as we do.
  if (authority == nullptr || digest_algorithm == nullptr ||
      !signature_algorithm(named, EVP_get_digestbyobj(digest_algorithm->algorithm), key))
    return std::nullopt;
  Store store = trust_store(trust_file);
  if (!store) return std::nullopt;
  // The token's chain is built with this store's parameters: at the time
  // the token gives, not now, and for any purpose (Windows asks only that
  // the authority states time stamping, which the chain below is held to).
  // CAdES verification asks, as OpenSSL's verification of a token does, for
  // the ESS signing-certificate attribute naming the authority.
  X509_VERIFY_PARAM* parameters = X509_STORE_get0_param(store.get());
  X509_VERIFY_PARAM_set_time(parameters, *made_at);
  X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_ANY);
  const bool signed_well =
      CMS_verify(token.get(), nullptr, store.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES) == 1;
  ERR_clear_error();
  const Certificates certificates(CMS_get1_certs(token.get()));
  if (!signed_well ||
      !chain_allows(store.get(), authority, certificates.get(), made_at, XKU_TIMESTAMP))
    return std::nullopt;
  return made_at;
}

// The one value of the one attribute `nid` of `attributes`; none where the
// attribute is missing, repeated or holds several values (RFC 5652 allows
// one message digest and one signing time: which of several is meant is
// anybody's guess).
const ASN1_TYPE* only_value(const STACK_OF(X509_ATTRIBUTE) * attributes, int nid) {
  const ASN1_OBJECT* type = OBJ_nid2obj(nid);
  const int at = X509at_get_attr_by_OBJ(attributes, type, -1);
  if (at < 0 || X509at_get_attr_by_OBJ(attributes, type, at) >= 0) return nullptr;
  X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, at);
  return X509_ATTRIBUTE_count(attribute) == 1 ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
}

// The signing time of a PKCS#9 counter-signature (Authenticode's older time
// stamp), when it is the SignerInfo of one of the signature's certificates
// (`certificates`) over a SHA-2 digest of `signature`, which binds it to the
// signature it dates, its signed attributes' signature verifies by its own
// algorithm, and that certificate states time stamping and leads to a root
// of `machine` for it at the signing time.
std::optional<std::time_t> verified_counter_signature(const ASN1_TYPE* value,
                                                      const ASN1_OCTET_STRING* signature,
                                                      STACK_OF(X509) * certificates,
                                                      X509_STORE* machine) {
  auto info = read_whole<SignerInfo, d2i_PKCS7_SIGNER_INFO>(value);
  if (!info || info->issuer_and_serial == nullptr || sk_X509_ATTRIBUTE_num(info->auth_attr) <= 0)
    return std::nullopt;
  const EVP_MD* digest = sha2_digest(info->digest_alg->algorithm);
  if (digest == nullptr) return std::nullopt;
  // Read by its type first: PKCS7_digest_from_attributes would take a
  // value of any type for an octet string.
  const ASN1_TYPE* stated = only_value(info->auth_attr, NID_pkcs9_messageDigest);
  if (stated == nullptr || stated->type != V_ASN1_OCTET_STRING ||
      !states_digest_of(stated->value.octet_string, digest, signature))
    return std::nullopt;
  const ASN1_TYPE* signing_time = only_value(info->auth_attr, NID_pkcs9_signingTime);
  if (signing_time == nullptr ||
      (signing_time->type != V_ASN1_UTCTIME && signing_time->type != V_ASN1_GENERALIZEDTIME))
    return std::nullopt;
  const auto made_at = utc_time(signing_time->value.asn1_string);
  X509* authority = X509_find_by_issuer_and_serial(certificates, info->issuer_and_serial->issuer,
                                                   info->issuer_and_serial->serial);
  if (!made_at || authority == nullptr) return std::nullopt;

  // The signature covers the signed attributes as their DER SET OF.
  EVP_PKEY* key = X509_get0_pubkey(authority);
  const Algorithm algorithm = signature_algorithm(info->digest_enc_alg, digest, key);
  const bool signed_well =
      algorithm && ASN1_item_verify(ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY), algorithm.get(),
                                    info->enc_digest, info->auth_attr, key) == 1;
  ERR_clear_error();
  if (!signed_well || !chain_allows(machine, authority, certificates, made_at, XKU_TIMESTAMP))
    return std::nullopt;
  return made_at;
}

// The signer's counter-signers: every value of either attribute that holds
// an RFC 3161 token, and every PKCS#9 counter-signature.
struct CounterSigners {
  // Each of them passed its checks (so does none).
  bool verified = true;
  int count = 0;
  int tokens = 0;
  // The time each that passed gives, in the order they come.
  std::vector<std::time_t> times;
};

CounterSigners counter_signers(CMS_SignerInfo* signer, STACK_OF(X509) * certificates,
                               X509_STORE* machine, const char* trust_file) {
  const Object authenticode(OBJ_txt2obj(kAuthenticodeTimeStamp, 1));
  if (!authenticode) return {.verified = false, .count = 0, .tokens = 0, .times = {}};
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
  CounterSigners found;
  for (int at = 0; at < CMS_unsigned_get_attr_count(signer); ++at) {
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, at);
    const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
    const bool token = OBJ_obj2nid(type) == NID_id_smime_aa_timeStampToken ||
                       OBJ_cmp(type, authenticode.get()) == 0;
    const bool counter_signature = OBJ_obj2nid(type) == NID_pkcs9_countersignature;
    if (!token && !counter_signature) continue;
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
      const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
      const std::optional<std::time_t> time =
          token ? verified_time_stamp(value, signature, trust_file)
                : verified_counter_signature(value, signature, certificates, machine);
      ++found.count;
      if (token) ++found.tokens;
      if (time)
        found.times.push_back(*time);
      else
        found.verified = false;
    }
  }
  return found;
}

// Whether `certificate` was inside its validity period at `at`.
bool valid_at(X509* certificate, std::time_t at) {
  return X509_cmp_time(X509_get0_notBefore(certificate), &at) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), &at) > 0;
}

int check_package_signature(const char* signature_file, const char* content, const char* trust_file,
                            std::string_view pinned) {
  Bio in(BIO_new_file(signature_file, "rb"));
  if (!in) return kSignatureInvalid;
  Cms cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return kSignatureInvalid;
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return kSignatureInvalid;
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  CMS_set1_signers_certs(cms.get(), nullptr, 0);
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  X509_ALGOR* digest_algorithm = nullptr;
  X509_ALGOR* signed_with = nullptr;
  CMS_SignerInfo_get0_algs(signer, &key, &certificate, &digest_algorithm, &signed_with);
  // The signer's signature is held to the rule a counter-signer's is, from
  // the same decoded SignerInfo that the CMS verifications below read:
  // OpenSSL's takes any RSA-PSS mask, and a name stating another digest
  // than the one signed with.
  if (certificate == nullptr || digest_algorithm == nullptr ||
      !signature_algorithm(signed_with, EVP_get_digestbyobj(digest_algorithm->algorithm), key))
    return kSignatureInvalid;
  const std::string digest = certificate_sha256(certificate);
  if (digest.empty()) return kSignatureInvalid;

  Store machine = trust_store(trust_file);
  if (!machine) return failed(fmt::format("failed to read the trust file {}", trust_file));
  Certificates certificates(CMS_get1_certs(cms.get()));
  // A time-stamped signature is judged when it was made: a signer that has
  // expired since keeps its signatures stamped while it was valid. A
  // counter-signer that fails its checks is an error of the signature: it is
  // not "Valid", and the pinned signer's road needs one counter-signer
  // without error.
  const CounterSigners counters =
      counter_signers(signer, certificates.get(), machine.get(), trust_file);
  if (!counters.verified || !valid_under_machine_trust(cms.get(), certificate, certificates.get(),
                                                       content, machine.get(), counters.times)) {
    if (digest != pinned) return kSignatureInvalid;
    // Only root: the pinned certificate itself; the check also holds the
    // certificate to its validity period now.
    Store only_signer(X509_STORE_new());
    if (!only_signer || X509_STORE_add_cert(only_signer.get(), certificate) != 1)
      return failed("failed to hold the pinned certificate");
    X509_VERIFY_PARAM_set_flags(X509_STORE_get0_param(only_signer.get()),
                                X509_V_FLAG_PARTIAL_CHAIN);
    if (!signature_verifies(cms.get(), content, only_signer.get())) return kSignatureInvalid;
    // Its one counter-signer is an RFC 3161 token, and the pinned chain is
    // built at the stamp's time as well as now.
    if (!counters.verified || counters.count != 1 || counters.tokens != 1 ||
        !valid_at(certificate, counters.times.front()))
      return kSignatureInvalid;
  }
  fmt::print("{}", digest);
  return 0;
}

extern "C" char** environ;

int run_package_identity_script() {
  auto trust = platform::machine_trust_file();
  if (!trust) return failed(trust.error());
  std::error_code no_self;
  const fs::path self = fs::read_symlink("/proc/self/exe", no_self);
  if (no_self) return failed(fmt::format("failed to find this program: {}", no_self.message()));
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::string_view name = text.substr(0, text.find('='));
    if (name == "PATH" || name == "ENV" || name == "BASH_ENV") continue;
    environment.emplace_back(text);
  }
  environment.emplace_back("PATH=/usr/bin:/bin");
  auto process =
      platform::spawn({.program = "/bin/sh",
                       .arguments = {"-c", std::string(admission::kPackageIdentityScript),
                                     "powershell.exe", trust->string(), self.string()},
                       .environment = std::move(environment),
                       .std_in = platform::Stdio::inherit(),
                       .std_out = platform::Stdio::inherit(),
                       .std_err = platform::Stdio::inherit()});
  if (!process) return failed(fmt::format("failed to start /bin/sh: {}", process.error().text()));
  auto ended = process->wait();
  if (!ended) return failed(fmt::format("failed to wait for /bin/sh: {}", ended.error().text()));
  if ((*ended & 0x80000000u) != 0) return kFailed;
  return static_cast<int>(*ended);
}

struct Script {
  std::vector<std::string_view> options;  // the arguments before the text
  std::string_view text;
  int (*run)();
};

const Script kScripts[] = {
    {{"-NoProfile", "-NonInteractive", "-Command"},
     update_manifest::kAuthenticodeScript,
     check_authenticode_signer},
    {{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"},
     admission::kPackageIdentityScript,
     run_package_identity_script},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == kPackageSignatureOption)
    return check_package_signature(argv[2], argv[3], argv[4], args[4]);
  for (const Script& script : kScripts) {
    if (args.size() == script.options.size() + 1 &&
        std::equal(script.options.begin(), script.options.end(), args.begin()) &&
        args.back() == script.text)
      return script.run();
  }
  return failed("this stand-in runs only the system's own scripts");
}
