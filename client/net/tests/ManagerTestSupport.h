#pragma once
// Fixture of the manager-page tests: a private install folder (registry stand-in), the web-service
// peer with a state of the test's choosing, the site setting pointing at it, and a result recorder.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/core/tests/ClientCoreTestSupport.h"
#include "client/net/WidgetDownloader.h"
#include "client/net/tests/NetTestSupport.h"
#include "platform/Registry.h"
#include "tests/support/TestTime.h"

namespace kelo::manager_test {

using namespace std::chrono_literals;

// md5("tok"): the manager token the client sends for the peer's token "tok".
inline const std::string kTgc = "60ae136e5d49fbdf037fab5f1d805634";

class ResultRecorder : public IWidgetDownloadCallBack {
public:
    void OnResult(WidgetRequestResult result) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_results.push_back(std::move(result));
        m_cv.notify_all();
    }
    // Waits for a final result (status 3 or 4) of the kind (and widget), within the test's own time unless
    // given a limit, and returns it.
    bool WaitFinal(int32_t kind, WidgetRequestResult& out, const std::string& wid = "",
                   std::optional<std::chrono::milliseconds> limit = {}) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_cv, hold,
            [&] {
                for (const auto& r : m_results) {
                    if (r.kind == kind && r.status != kRequestProgress && (wid.empty() || r.wid == wid)) {
                        out = r;
                        return true;
                    }
                }
                return false;
            },
            limit, "WaitFinal");
    }
    // Waits until at least n results (progress reports too) have come, within the test's own time.
    bool WaitResults(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_cv, hold, [&] { return m_results.size() >= n; }, {}, "WaitResults");
    }
    std::vector<WidgetRequestResult> Results() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_results;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_results.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<WidgetRequestResult> m_results;
};

class ManagerPeerTest : public client_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        ASSERT_TRUE(key && key->SetString("Install_Dir", m_root));
        client_test::WriteFile(m_root + "peer/state.json", StateJson());
        m_peer = std::make_unique<nettest::WebServicePeer>(m_root + "peer");
        ASSERT_GT(m_peer->port(), 0);
        SetSite("");
    }
    void TearDown() override {
        m_peer.reset();
        TempFolderTest::TearDown();
    }

    // The peer's state: user 1001 signed in with the token "tok" and the given widgets (JSON array).
    virtual std::string StateJson() {
        return R"({"accounts": {"alice": {"uid": "1001", "password": "secret"}}, "tickets": {},
                   "tokens": {"1001": "tok"},
                   "widgets": {"1001": [
                     {"wid": "clock", "version": "1.0", "type": "1"},
                     {"wid": "weather", "version": "2.1", "type": "1"}]},
                   "messages": {"1001": [{"type": "1", "context": "Welcome", "time": 10}]},
                   "config": {"1001": ""}, "agentversion": 360})";
    }

    // Points the site setting at the peer; a mode makes every request misbehave that way.
    void SetSite(const std::string& mode) {
        std::string site = "127.0.0.1:" + std::to_string(m_peer->port());
        if (!mode.empty()) site += "/_/" + mode;
        client_test::WriteFile(m_root + "settings.conf", "WebServiceSite=" + site + "\n");
        Settings::Reload();
    }

    // A package of a widget in the peer's package folder; returns its bytes.
    std::string PutPeerPackage(const std::string& wid, const std::string& manifestId,
                               const std::string& version = "1.0", size_t padding = 0) {
        std::string path = MakePackage(
            "src-" + wid + ".fenwo",
            {{"index.xml", client_test::Manifest("ID='" + manifestId + "' Name='" + wid + "' Version='" +
                                                 version + "' type='swf' StartupFile='main.swf'")},
             {"main.swf", std::string(padding + 1, 'x')}});
        std::string bytes = client_test::ReadFile(path);
        std::filesystem::remove(path);
        client_test::WriteFile(m_root + "peer/packages/" + wid + ".fenwo", bytes);
        return bytes;
    }

    std::string LastRequest() {
        auto lines = m_peer->RequestLog();
        return lines.empty() ? "" : lines.back();
    }

    std::unique_ptr<nettest::WebServicePeer> m_peer;
};

}  // namespace kelo::manager_test
