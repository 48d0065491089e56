#pragma once
// Fixture of the browser helper tests: a private folder with the runtime folder, XDG folders, registry and
// settings of this test only; a client install folder named by Install_Dir; the web-service peer serving
// packages from its "files" folder; and, on request, a recording client window in another process.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Settings.h"
#include "tests/peers/WebServiceProcess.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ChildProcess.h"
#include "tests/system/TestPackage.h"

namespace kelo::helpertest {

namespace fs = std::filesystem;

inline std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A GET whose answer does not matter (releasing held requests of the peer).
inline bool Fetch(const std::string& address) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
}

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        m_root = fs::temp_directory_path() /
                 ("helpers-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(m_root);
        for (const char* folder :
             {"run", "config", "cache", "data", "install/widgets", "install/tmp", "peer/files"})
            fs::create_directories(m_root / folder);
        setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("KELO_REGISTRY", (m_root / "registry").c_str(), 1);
        setenv("KELO_SETTINGS", (m_root / "settings.conf").c_str(), 1);
        m_install = (m_root / "install").string() + "/";
        m_peer = std::make_unique<peertest::WebServiceProcess>(
            std::vector<std::string>{"--port", "0", "--state", (m_root / "peer").string()}, 1);
        ASSERT_GT(m_peer->Port(0), 0);
        WriteSettings("");
        SetClientValue("Install_Dir", (m_root / "install").string());
    }

    void TearDown() override {
        m_client.reset();
        m_peer.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The settings file: the web service's site is the peer's, plus the lines given.
    void WriteSettings(const std::string& lines) {
        std::ofstream(m_root / "settings.conf", std::ios::trunc)
            << "HubPort=0\nWebServiceSite=" << Site() << "\n"
            << lines;
        Settings::Reload();
    }

    void SetClientValue(const std::string& name, const std::string& value) {
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        ASSERT_TRUE(key && key->SetString(name, value));
    }

    std::string Site() const { return "127.0.0.1:" + std::to_string(m_peer->Port(0)); }
    std::string Origin() const { return "http://" + Site(); }
    // The address of a file of the peer, with a misbehaviour ("slow", "hold<tag>", ...) when given.
    std::string FileUrl(const std::string& name, const std::string& mode = "") const {
        return Origin() + (mode.empty() ? "" : "/_/" + mode) + "/files/" + name;
    }
    bool Release(const std::string& tag) const { return Fetch(Origin() + "/release/" + tag); }

    // A package the peer serves as files/<name>; with filler, it is made larger by that many bytes.
    bool ServePackage(const std::string& name, const std::string& id, const std::string& version,
                      size_t filler = 0) {
        fs::path work = m_root / ("src-" + name);
        if (filler) {
            fs::create_directories(work);
            std::string bytes(filler, '\0');
            for (size_t i = 0; i < filler; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
            std::ofstream(work / "filler.bin", std::ios::binary) << bytes;
        }
        if (!testpackage::WritePackage((m_root / "peer" / "files" / name).string(),
                                       "ID='" + id + "' Version='" + version + "' type='swf'", work.string()))
            return false;
        if (!filler) return true;
        // Rewritten with the filler, stored so that it stays large.
        CXZipWriter writer;
        writer.SetPassword(GetPackagePassword().c_str());
        return writer.AddFile((work / "index.xml").string(), "index.xml", 1) == 1 &&
               writer.AddFile((work / "main.swf").string(), "main.swf", 1) == 1 &&
               writer.AddFile((work / "filler.bin").string(), "filler.bin", 0) == 1 &&
               writer.Write((m_root / "peer" / "files" / name).string(), 0) == 1;
    }

    // Starts the recording client window with answers ("303=0", ...).
    void StartRecordingClient(const std::vector<std::string>& answers = {}) {
        std::vector<std::string> argv = {std::string(KELO_BIN_DIR) + "/recording_client", "--log",
                                         (m_root / "client.log").string()};
        for (const std::string& answer : answers) {
            argv.push_back("--answer");
            argv.push_back(answer);
        }
        m_client = system_test::ChildProcess::Start(argv, true);
        ASSERT_TRUE(m_client);
        ASSERT_TRUE(m_client->WaitLine("ready"));
    }
    void StopRecordingClient() { m_client.reset(); }
    // What the client window was sent, "<kind> <text>" a line.
    std::vector<std::string> ClientLog() const { return ReadLines(m_root / "client.log"); }
    std::vector<std::string> PeerRequests() const { return ReadLines(m_root / "peer" / "requests.log"); }
    size_t RequestsFor(const std::string& part) const {
        size_t count = 0;
        for (const std::string& line : PeerRequests()) count += line.find(part) != std::string::npos;
        return count;
    }

    fs::path m_root;
    std::string m_install;
    std::unique_ptr<peertest::WebServiceProcess> m_peer;
    std::unique_ptr<system_test::ChildProcess> m_client;
};

}  // namespace kelo::helpertest
