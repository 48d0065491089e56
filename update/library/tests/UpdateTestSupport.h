#pragma once
// What the update library's tests share: a folder of the test's own (the data folder, the settings file and
// an install folder with a recording stand-in for the updater), the update-host peer with a signing key made
// for the test, and a job whose program folder is that install folder and whose prompt answers for the user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/Settings.h"
#include "tests/peers/UpdateHostPeer.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TestFiles.h"
#include "update/library/UpdateDownloader.h"
#include "update/library/UpdateJob.h"
#include "update/library/UpdateProducts.h"

namespace updatetest {

namespace fs = std::filesystem;
using kelo::test::ReadFile;
using kelo::test::WriteFile;

// A download task of a whole address into a local file.
inline kelo::tamsun::UpdateDownloadTask DownloadTask(const std::string& url, const std::string& localPath) {
    kelo::tamsun::UpdateDownloadTask task;
    task.isFullUrl = 1;
    EXPECT_TRUE(kelo::tamsun::SetTaskText(task.url, url));
    EXPECT_TRUE(kelo::tamsun::SetTaskText(task.localPath, localPath));
    return task;
}

// A job in a given install folder; the prompt's answers come from the test, messages are recorded.
class TestJob : public kelo::tamsun::CUpdateJob {
public:
    explicit TestJob(std::string exeFolder) : m_exeFolder(std::move(exeFolder)) {}

    struct Prompt {
        std::string notes;
        int32_t type;
    };
    std::vector<Prompt> prompts;
    std::vector<std::string> messages;
    int32_t answer = kelo::tamsun::kPromptNow;

protected:
    std::string ExeFolder() override { return m_exeFolder; }
    int32_t ShowUpdatePrompt(const std::string& notes, int32_t type, int32_t) override {
        prompts.push_back({notes, type});
        return type == 1 ? kelo::tamsun::kPromptForced : answer;
    }
    void ShowMessage(const std::string& text, bool) override { messages.push_back(text); }

private:
    std::string m_exeFolder;
};

// The description fields in order; a value of kLeaveOut leaves the element out.
using Fields = std::vector<std::pair<std::string, std::string>>;
inline const std::string kLeaveOut = "\x01";

inline std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

class UpdateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        m_root = fs::temp_directory_path() /
                 ("tamsun-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "install");
        fs::create_directories(m_root / "data");
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        m_publicKey = MakeSigningKey((m_root / "key.pem").string());
        ASSERT_FALSE(m_publicKey.empty());
        m_host = std::make_unique<UpdateHost>(m_root / "host");
        ASSERT_TRUE(m_host->ok());
        WriteSettings({});
        // The updater stand-in records how it was started (the record appears whole, by a rename).
        WriteFile(Install("Zentor"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + Path("zentor.log") +
                                         ".tmp\" && mv \"" + Path("zentor.log") + ".tmp\" \"" +
                                         Path("zentor.log") + "\"\n");
        chmod(Install("Zentor").c_str(), 0755);
    }

    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("KELO_SETTINGS");
        kelo::Settings::Reload();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The settings file: the host, the public key, and extra lines.
    void WriteSettings(const std::vector<std::string>& extra) {
        std::string text = "UpdateHost=" + m_host->Host() + "\nUpdatePublicKey=" + m_publicKey + "\n";
        for (const std::string& line : extra) text += line + "\n";
        WriteFile(Path("settings.conf"), text);
        setenv("KELO_SETTINGS", Path("settings.conf").c_str(), 1);
        kelo::Settings::Reload();
    }

    std::string Path(const std::string& name) const { return (m_root / name).string(); }
    std::string Install(const std::string& name) const { return (m_root / "install" / name).string(); }
    std::string InstallFolder() const { return (m_root / "install").string(); }
    std::string WorkFolder() const { return kelo::tamsun::UpdateWorkFolder(4, InstallFolder()); }

    // An installer that records its arguments (the record appears whole, by a rename) and ends with the code.
    static std::string Installer(const std::string& log, int exitCode = 0) {
        return "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + log + ".tmp\" && mv \"" + log + ".tmp\" \"" + log +
               "\"\nexit " + std::to_string(exitCode) + "\n";
    }

    // The published description: the defaults of a newer main version 6.11 (build 361) whose main
    // installer is /download/Fenwo2/KeloFenwoSetup.run, with the changes given. The signatures sign the
    // published values, or, for the fields named in signedValues, those values instead (a description
    // changed on its way).
    void Publish(const Fields& changes = {}, const std::string& hints = "[]", bool sign = true,
                 const Fields& signedValues = {}) {
        Fields fields = {{"update_code", "361"},
                         {"module", "4"},
                         {"type", "2"},
                         {"main_ver", "6.11"},
                         {"patch_ver", "0"},
                         {"update_status", "0"},
                         {"mainfile", m_host->Url("/download/Fenwo2/KeloFenwoSetup.run")},
                         {"patchfile", m_host->Url("/download/Fenwo2/KeloFenwoPatch.run")},
                         {"localfile", "KeloFenwoSetup.run"},
                         {"down_retry", "0"}};
        for (const auto& [name, value] : changes) {
            bool found = false;
            for (auto& field : fields)
                if (field.first == name) {
                    field.second = value;
                    found = true;
                }
            if (!found) fields.push_back({name, value});
        }
        std::string json = "{";
        if (sign) json += "\"key\": " + JsonText(Path("key.pem")) + ", ";
        json += "\"signed\": {";
        for (size_t i = 0; i < signedValues.size(); ++i)
            json +=
                (i ? ", " : "") + JsonText(signedValues[i].first) + ": " + JsonText(signedValues[i].second);
        json += "}, \"hints\": " + hints + ", \"fields\": {";
        for (size_t i = 0; i < fields.size(); ++i) {
            json += (i ? ", " : "") + JsonText(fields[i].first) + ": " +
                    (fields[i].second == kLeaveOut ? std::string("null") : JsonText(fields[i].second));
        }
        m_host->SetDescription(json + "}}");
    }

    // Keeps this thread's loop (the job's timers) running until done() holds: within the test's own time
    // unless given a limit.
    static bool Pump(const std::function<bool()>& done, int timeoutMs = -1) {
        return kelo::test::PumpUntil(done, timeoutMs, "Pump");
    }

    // How many answered requests the host logged whose line contains text. The host logs an answer once it
    // is sent, which may be after the client has gone on: first every request that arrived is waited for.
    int Requests(const std::string& text) const {
        std::string log = AnsweredLog();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // The host's log of answered requests, once every request that arrived has been answered.
    std::string AnsweredLog() const {
        auto deadline = kelo::test::TestDeadline();
        for (;;) {
            std::string log = m_host->RequestLog(), answered;
            int arrived = 0, done = 0;
            for (size_t at = 0; at < log.size();) {
                size_t end = log.find('\n', at);
                if (end == std::string::npos) break;
                std::string line = log.substr(at, end - at);
                if (line.rfind("> ", 0) == 0) {
                    ++arrived;
                } else {
                    ++done;
                    answered += line + "\n";
                }
                at = end + 1;
            }
            if (done >= arrived || std::chrono::steady_clock::now() > deadline) return answered;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    fs::path m_root;
    std::string m_publicKey;
    std::unique_ptr<UpdateHost> m_host;
};

}  // namespace updatetest
