#include <gtest/gtest.h>

#include "client/net/tests/NetTestSupport.h"
#include "platform/Settings.h"
#include "tests/support/TestTime.h"

using namespace nettest;
using DraxilUNIT::CDXPtr;

namespace {

class HttpTlsTest : public ::testing::Test {
protected:
    void UseCaFile(const std::string& path) {
        fs::path settings = m_temp.path() / "settings.conf";
        std::ofstream(settings) << "HttpCaFile=" << path << "\n";
        setenv("KELO_SETTINGS", settings.c_str(), 1);
        kelo::Settings::Reload();
    }
    // The events of one GET of the peer's /blob/100. The transfer has ended when this returns, also when
    // the wait gave up: a transfer left running would report to `r` after the test, and could still be
    // loading its CA file when the process ends.
    std::vector<int> Fetch(const WebServicePeer& peer, Recorder* r, int key) {
        auto* d = new CHttpDownloader();
        d->AddRef();
        CDXPtr<CHttpDownloader> held = CDXPtr<CHttpDownloader>::Adopt(d);
        d->SetCallback(r, Recorder::Ctx(key));
        d->SetUrl(peer.Url("/blob/100").c_str());
        EXPECT_NE(d->GetRequestFlags() & INTERNET_FLAG_SECURE, 0u);
        // Loading the system's CA store takes tens of seconds on a loaded machine under the sanitizers:
        // neither the watchdog nor the wait gives up before the test's own time does.
        auto limit = kelo::test::TestTimeLeft();
        d->SetWatchdogInterval(static_cast<uint32_t>(limit.count()));
        bool ended = d->Start() && r->WaitEnd(key, limit);
        d->StopAndWait();
        return ended ? r->Events(key) : std::vector<int>{};
    }

    TempFolder m_temp{"tls"};
};

TEST_F(HttpTlsTest, CertificatesAreAlwaysChecked) {
    fs::path good = m_temp.path() / "good", wrongName = m_temp.path() / "wrong";
    fs::create_directories(good);
    fs::create_directories(wrongName);
    ASSERT_TRUE(MakeCertificate(good, "127.0.0.1", true));
    ASSERT_TRUE(MakeCertificate(wrongName, "other.example", false));
    WebServicePeer peer(m_temp.path() / "peer", (good / "cert.pem").string(), (good / "key.pem").string());
    WebServicePeer misnamed(m_temp.path() / "peer2", (wrongName / "cert.pem").string(),
                            (wrongName / "key.pem").string());
    Recorder r;

    UseCaFile("");  // the system's store does not know the test certificate
    EXPECT_EQ(Fetch(peer, &r, 0), (std::vector<int>{2, 9}));
    EXPECT_NE(r.Code(0), 0);

    UseCaFile((good / "cert.pem").string());
    EXPECT_EQ(Fetch(peer, &r, 1), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(r.Body(1).size(), 100u);

    UseCaFile((wrongName / "cert.pem").string());  // trusted, but for another name
    EXPECT_EQ(Fetch(misnamed, &r, 2), (std::vector<int>{2, 9}));
}

}  // namespace
