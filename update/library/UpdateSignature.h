#pragma once
// Downloaded code runs only when its publisher signed it. The published description carries, beside each
// package's MD5, an Ed25519 signature (Base64, `mainfile_sig` / `patchfile_sig`) of a short statement that
// names the product, the build, the install type, the versions the description announces, which package it
// is and the SHA-256 of its bytes: every field that decides what runs and when. The public key is the
// setting UpdatePublicKey (Base64 of the 32-byte raw key). Without a key nothing verifies, so nothing is
// installed.

#include <string>

#include "update/library/UpdateXmlDocument.h"

namespace kelo::tamsun {

// The setting that holds the publisher's public key.
constexpr const char* kPublicKeySetting = "UpdatePublicKey";

// The statement signed for a package of the published description; which is "main" or "patch".
std::string PackageStatement(const UpdateDescription& published, const std::string& which,
                             const std::string& sha256Hex);

// MD5 (32 upper-case hex digits) and SHA-256 (64 lower-case hex digits) of a file, read in blocks of 1024
// bytes; false when it cannot be read. DigestOpenFile reads an open file from its start.
bool DigestFile(const std::string& path, std::string& md5Upper, std::string& sha256Hex);
bool DigestOpenFile(int fd, std::string& md5Upper, std::string& sha256Hex);

// Whether signatureBase64 is the key's Ed25519 signature of statement.
bool VerifyStatement(const std::string& publicKeyBase64, const std::string& statement,
                     const std::string& signatureBase64);

}  // namespace kelo::tamsun
