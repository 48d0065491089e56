#pragma once
// tests/peers/updatehost.py run for a test in a folder of its own, and the publisher's signing key that
// the test makes. Header-only; needs KELO_SOURCE_DIR and OpenSSL's libcrypto.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/peers/WebServiceProcess.h"

namespace updatetest {

// Makes an Ed25519 key pair: the private key goes to pemPath (PEM), the result is the public key's 32 raw
// bytes in Base64 (the form of the setting UpdatePublicKey); empty on failure.
inline std::string MakeSigningKey(const std::string& pemPath) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(key, EVP_PKEY_free);
    FILE* out = fopen(pemPath.c_str(), "w");
    if (!out) return {};
    bool written = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    fclose(out);
    unsigned char raw[32];
    size_t size = sizeof raw;
    if (!written || EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) return {};
    unsigned char text[64] = {};
    int n = EVP_EncodeBlock(text, raw, static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

class UpdateHost {
public:
    // Serves root/files and root/description.json.
    explicit UpdateHost(const std::filesystem::path& root)
        : m_root(root), m_process(MakeRoot(root), 1, "updatehost.py") {}

    bool ok() const { return m_process.Port(0) > 0; }
    int Port() const { return m_process.Port(0); }
    // "127.0.0.1:PORT", the setting UpdateHost; with a mode, "127.0.0.1:PORT/_/MODE".
    std::string Host(const std::string& mode = "") const {
        return "127.0.0.1:" + std::to_string(Port()) + (mode.empty() ? "" : "/_/" + mode);
    }
    // A full address of a path on the host ("/download/x.exe"), optionally through a misbehaviour mode.
    std::string Url(const std::string& path, const std::string& mode = "") const {
        return "http://" + Host(mode) + path;
    }
    // Places a file the host serves at the address path.
    void PutFile(const std::string& path, const std::string& bytes) const {
        std::filesystem::path file = m_root / "files" / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    // The JSON of description.json (see the script's header).
    void SetDescription(const std::string& json) const {
        std::ofstream(m_root / "description.json", std::ios::trunc) << json;
    }
    std::string RequestLog() const {
        std::ifstream in(m_root / "requests.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::filesystem::path& Root() const { return m_root; }

private:
    static std::vector<std::string> MakeRoot(const std::filesystem::path& root) {
        std::filesystem::create_directories(root / "files");
        return {"--port", "0", "--root", root.string()};
    }

    std::filesystem::path m_root;
    peertest::WebServiceProcess m_process;
};

}  // namespace updatetest
