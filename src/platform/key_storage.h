#pragma once

// The machine key store (Windows CNG, NCrypt): one call here per NCrypt call
// the protected state makes, with the same handles, properties, flags, blob
// layouts and status names, so the adapters above read exactly as on Windows.
//
// Property values are bytes as NCrypt gives them: numbers as 4 little-endian
// bytes, texts as UTF-16LE with a terminating NUL. The one difference is the
// "Security Descr" property, which travels as its SDDL text in UTF-8 (the
// self-relative binary form has no meaning here).
//
// The Linux store keeps one file per key in key_storage_folder() (see
// key_storage_linux.cpp). Non-exportability holds against this interface,
// not against root, who can read the files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

// NCrypt status codes by their Windows names and values.
enum class KeyStatus : std::uint32_t {
  kSuccess = 0,
  kBadData = 0x80090005,           // NTE_BAD_DATA
  kBadSignature = 0x80090006,      // NTE_BAD_SIGNATURE
  kBadType = 0x8009000A,           // NTE_BAD_TYPE
  kBadKeyState = 0x8009000B,       // NTE_BAD_KEY_STATE
  kExists = 0x8009000F,            // NTE_EXISTS
  kPermissionDenied = 0x80090010,  // NTE_PERM
  kNotFound = 0x80090011,          // NTE_NOT_FOUND
  kBadKeyset = 0x80090016,         // NTE_BAD_KEYSET
  kFail = 0x80090020,              // NTE_FAIL
  kInvalidHandle = 0x80090026,     // NTE_INVALID_HANDLE
  kInvalidParameter = 0x80090027,  // NTE_INVALID_PARAMETER
  kBufferTooSmall = 0x80090028,    // NTE_BUFFER_TOO_SMALL
  kNotSupported = 0x80090029,      // NTE_NOT_SUPPORTED
};

// The Windows name of a status ("NTE_NOT_FOUND"), for tests and probes.
std::string_view key_status_name(KeyStatus status);

template <class T>
using KeyResult = Result<T, KeyStatus>;

// An NCRYPT_PROV_HANDLE or NCRYPT_KEY_HANDLE; 0 is no handle.
using KeyStorageHandle = std::uint64_t;

// Flags with their NCrypt values.
inline constexpr std::uint32_t kKeySilentFlag = 0x40;           // NCRYPT_SILENT_FLAG
inline constexpr std::uint32_t kMachineKeyFlag = 0x20;          // NCRYPT_MACHINE_KEY_FLAG
inline constexpr std::uint32_t kPersistFlag = 0x80000000;       // NCRYPT_PERSIST_FLAG
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;  // DACL_SECURITY_INFORMATION
inline constexpr std::uint32_t kPadOaepFlag = 0x4;              // NCRYPT_PAD_OAEP_FLAG
inline constexpr std::uint32_t kAllowDecryptFlag = 0x1;         // NCRYPT_ALLOW_DECRYPT_FLAG
inline constexpr std::uint32_t kAllowSigningFlag = 0x2;         // NCRYPT_ALLOW_SIGNING_FLAG

// Names of the provider, properties, algorithms and blobs.
inline constexpr std::string_view kSoftwareKeyStorageProvider =
    "Microsoft Software Key Storage Provider";
inline constexpr std::string_view kAlgorithmGroupProperty = "Algorithm Group";
inline constexpr std::string_view kAlgorithmNameProperty = "Algorithm Name";
inline constexpr std::string_view kLengthProperty = "Length";
inline constexpr std::string_view kExportPolicyProperty = "Export Policy";
inline constexpr std::string_view kKeyUsageProperty = "Key Usage";
inline constexpr std::string_view kNameProperty = "Name";
inline constexpr std::string_view kSecurityDescrProperty = "Security Descr";
inline constexpr std::string_view kSecurityDescrSupportProperty = "Security Descr Support";
inline constexpr std::string_view kEcdsaP256Algorithm = "ECDSA_P256";
inline constexpr std::string_view kRsaAlgorithm = "RSA";
inline constexpr std::string_view kEccPublicBlob = "ECCPUBLICBLOB";
inline constexpr std::string_view kRsaPublicBlob = "RSAPUBLICBLOB";

class KeyStorageProvider {
 public:
  virtual ~KeyStorageProvider() = default;

  // NCryptOpenStorageProvider.
  virtual KeyResult<KeyStorageHandle> open_storage_provider(std::string_view provider_name) = 0;
  // NCryptOpenKey (legacy key spec 0). A missing key is NTE_BAD_KEYSET.
  virtual KeyResult<KeyStorageHandle> open_key(KeyStorageHandle provider, std::string_view name,
                                               std::uint32_t flags) = 0;
  // NCryptCreatePersistedKey (legacy key spec 0): a key that exists only once
  // finalized.
  virtual KeyResult<KeyStorageHandle> create_persisted_key(KeyStorageHandle provider,
                                                           std::string_view algorithm,
                                                           std::string_view name,
                                                           std::uint32_t flags) = 0;
  // NCryptSetProperty on a key not yet finalized.
  virtual KeyResult<void> set_property(KeyStorageHandle key, std::string_view property,
                                       std::span<const std::uint8_t> value,
                                       std::uint32_t flags) = 0;
  // NCryptFinalizeKey: makes the key and stores it under its name.
  virtual KeyResult<void> finalize_key(KeyStorageHandle key, std::uint32_t flags) = 0;
  // NCryptGetProperty of a provider or key: with an empty output the size is
  // answered; otherwise the value is copied and its size answered.
  virtual KeyResult<std::size_t> get_property(KeyStorageHandle object, std::string_view property,
                                              std::span<std::uint8_t> output,
                                              std::uint32_t flags) = 0;
  // NCryptExportKey without an export key, same two-call form.
  virtual KeyResult<std::size_t> export_key(KeyStorageHandle key, std::string_view blob_type,
                                            std::span<std::uint8_t> output,
                                            std::uint32_t flags) = 0;
  // NCryptSignHash without padding information: the digest as given, the
  // signature as r then s.
  virtual KeyResult<std::size_t> sign_hash(KeyStorageHandle key,
                                           std::span<const std::uint8_t> digest,
                                           std::span<std::uint8_t> signature,
                                           std::uint32_t flags) = 0;
  // NCryptVerifySignature without padding information.
  virtual KeyResult<void> verify_signature(KeyStorageHandle key,
                                           std::span<const std::uint8_t> digest,
                                           std::span<const std::uint8_t> signature,
                                           std::uint32_t flags) = 0;
  // NCryptDecrypt with OAEP padding information (SHA-256, no label).
  virtual KeyResult<std::size_t> decrypt(KeyStorageHandle key,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::span<std::uint8_t> plaintext,
                                         std::uint32_t flags) = 0;
  // NCryptDeleteKey: removes the key and frees its handle.
  virtual KeyResult<void> delete_key(KeyStorageHandle key, std::uint32_t flags) = 0;
  // NCryptFreeObject.
  virtual KeyResult<void> free_object(KeyStorageHandle object) = 0;
};

// The machine key store's folder, key_storage_folder(), made (0700) where it
// is missing, then opened: it must be a folder of the service account with
// mode 0700 and no ACL entries, and no mount point. A refusal says why, in words a log line
// may carry after "the key store folder " ("cannot be made: No space left on
// device (os error 28)", "is not protected: mode 0755, not 0700").
Result<UniqueFd, std::string> open_key_storage_folder();

// The machine's key store: files in key_storage_folder(), opened as
// open_key_storage_folder() does at its first use, or in the folder given.
std::unique_ptr<KeyStorageProvider> make_file_key_storage_provider();
std::unique_ptr<KeyStorageProvider> make_file_key_storage_provider(UniqueFd folder);

}  // namespace tessaryn::platform
