#pragma once

// The PowerShell script with which the service and the updater check the
// Authenticode signer of an MSI. It reads the file from TESSARYN_VERIFY_PATH
// and the expected signer certificate's SHA-256 (lower-case hexadecimal) from
// TESSARYN_VERIFY_CERT_SHA256, and exits 3 when the signature is not valid,
// 4 when the signer is another, 0 when it is the expected one (any other
// failure ends it with another non-zero code). Header-only: the
// powershell.exe stand-in recognises the script by this very text.

#include <string_view>

namespace tessaryn::update_manifest {

inline constexpr std::string_view kAuthenticodeScript =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$signature = Get-AuthenticodeSignature -LiteralPath $env:TESSARYN_VERIFY_PATH\n"
    "if ($signature.Status -ne 'Valid' -or $null -eq $signature.SignerCertificate) { exit 3 }\n"
    "$sha = [Security.Cryptography.SHA256]::Create()\n"
    "try { $hash = [BitConverter]::ToString($sha.ComputeHash($signature.SignerCertificate.RawData))"
    ".Replace('-', '').ToLowerInvariant() }\n"
    "finally { $sha.Dispose() }\n"
    "if ($hash -cne $env:TESSARYN_VERIFY_CERT_SHA256) { exit 4 }\n";

inline constexpr std::string_view kAuthenticodeVariablePath = "TESSARYN_VERIFY_PATH";
inline constexpr std::string_view kAuthenticodeVariableDigest = "TESSARYN_VERIFY_CERT_SHA256";

}  // namespace tessaryn::update_manifest
