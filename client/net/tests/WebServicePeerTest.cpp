// The web-service peer answers the manager page's request forms as the client builds them.

#include <gtest/gtest.h>

#include "client/net/tests/NetTestSupport.h"

using namespace nettest;
using DraxilUNIT::CDXPtr;

namespace {

// Each test talks to a peer of its own through Call, one transfer at a time. The fixture's members
// are built in order and destroyed in reverse: the temporary folder comes first because the peer's
// folder lies inside it, so the peer is gone before the folder is.
class WebServicePeerTest : public ::testing::Test {
protected:
    struct Reply {
        int last;
        int code;
        std::string body;
    };
    // Non-empty fields make the request a POST (method 1), otherwise it is a GET (0). Both go into
    // the recorder before Start, because the downloader is given only a URL and a callback. Each
    // call takes a new key, so its events, code and body stay apart from earlier ones.
    Reply Call(const std::string& query, std::vector<std::pair<std::string, std::string>> fields = {}) {
        int key = m_next++;
        m_rec.method = fields.empty() ? 0 : 1;
        m_rec.fields = std::move(fields);
        auto* d = new CHttpDownloader();
        d->AddRef();
        CDXPtr<CHttpDownloader> held = CDXPtr<CHttpDownloader>::Adopt(d);
        d->SetCallback(&m_rec, Recorder::Ctx(key));
        d->SetUrl(m_peer.Url("/manager/manager.php" + query).c_str());
        bool ended = d->Start() && m_rec.WaitEnd(key);
        d->StopAndWait();  // also when the wait gave up: nothing may report to m_rec after the test
        // No start or no end in time gives -1, so a caller that checks last or code fails instead
        // of reading a partial reply as an answer.
        if (!ended) return {-1, 0, {}};
        return {m_rec.Events(key).back(), m_rec.Code(key), m_rec.Body(key)};
    }
    // A plain substring search: the space after each colon in the expected texts counts.
    static bool Has(const Reply& r, const std::string& text) {
        return r.body.find(text) != std::string::npos;
    }

    TempFolder m_temp{"peer"};
    WebServicePeer m_peer{m_temp.path() / "peer"};
    Recorder m_rec;
    int m_next = 0;
};

TEST_F(WebServicePeerTest, ManagerCommandsRoundTrip) {
    std::ofstream(m_peer.state() / "packages" / "clock.fenwo", std::ios::binary) << "package bytes";

    auto notSignedIn = Call("?cmd=get&uid=1001&tgc=nothing");
    EXPECT_TRUE(Has(notSignedIn, "\"error\": \"2\""));
    EXPECT_TRUE(Has(Call("?cmd=login&uid=1001&from=0&st=ST-wrong"), "\"error\": \"3\""));

    auto login = Call("?cmd=login&uid=1001&from=0&st=ST-test");
    ASSERT_EQ(login.last, kEventComplete);
    size_t at = login.body.find("\"tgc\": \"");
    ASSERT_NE(at, std::string::npos);
    // The marker is 8 characters long. With it at 0 and the value "QUI=" behind it, the closing
    // quote is at 12, and 12 - 0 - 8 leaves 4 characters.
    std::string encoded = login.body.substr(at + 8, login.body.find('"', at + 8) - at - 8);
    // The token is hex, so its Base64 form decodes without padding tricks; decode it by hand.
    std::string tgc;
    {
        static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        int bits = 0, value = 0;
        // Each character adds 6 bits, and a byte leaves once 8 are waiting. "QU" is 16 and 20, so
        // value is 1044 with 12 bits, and 1044 >> 4 gives 65, 'A'. The mask removes bits of bytes
        // already written.
        for (char c : encoded) {
            if (c == '=') break;
            value = (value << 6) | static_cast<int>(abc.find(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                tgc += static_cast<char>((value >> bits) & 0xFF);
            }
        }
    }
    ASSERT_EQ(tgc.size(), 32u);
    std::string auth = "&uid=1001&tgc=" + tgc;

    auto list = Call("?cmd=get" + auth);
    EXPECT_TRUE(Has(list, "\"wid\": \"clock\"") && Has(list, "\"wid\": \"weather\"")) << list.body;
    EXPECT_TRUE(Has(Call("?cmd=query" + auth + "&wid=weather"), "\"context\": \"city=Oslo\""));
    EXPECT_TRUE(Has(Call("?cmd=msg" + auth + "&lasttime=0"), "\"context\": \"V2VsY29tZQ==\""));
    EXPECT_TRUE(
        Has(Call("", {{"cmd", "set"}, {"wid", "clock"}, {"uid", "1001"}, {"tgc", tgc}, {"context", "x y"}}),
            "\"error\": \"0\""));
    EXPECT_TRUE(Has(Call("?cmd=query" + auth + "&wid=clock"), "\"context\": \"x y\""));
    EXPECT_TRUE(Has(Call("", {{"cmd", "config"}, {"uid", "1001"}, {"tgc", tgc}, {"context", "PHdpZGdldHM+"}}),
                    "\"error\": \"0\""));

    auto download = Call("?cmd=download&wid=clock" + auth);
    EXPECT_EQ(download.body, "package bytes");
    EXPECT_EQ(Call("?cmd=download&wid=..%2Fstate" + auth).code, 404);

    // The order matters from here: clock goes first, so the list delete below finds only weather
    // and answers error 1 for clock, and then no widgets are left.
    EXPECT_TRUE(Has(Call("?cmd=delete&wid=clock&uid=1001&updatetime=5&tgc=" + tgc),
                    "\"wid\": \"clock\", \"error\": \"0\""));
    auto many = Call("?cmd=delete" + auth + "&updatetime=5&wid=weather,clock");
    EXPECT_TRUE(Has(many, "\"wid\": \"weather\", \"error\": \"0\"") &&
                Has(many, "\"wid\": \"clock\", \"error\": \"1\""))
        << many.body;
    EXPECT_TRUE(Has(Call("?cmd=get" + auth), "\"widgets\": []"));
    EXPECT_EQ(Call("?cmd=agentversion").body, "360");
    EXPECT_TRUE(Has(Call("?cmd=loginout&uid=1001&from=0&tgc=" + tgc), "\"error\": \"0\""));
    // After the logout the same token gets the error an unknown one got at the start.
    EXPECT_TRUE(Has(Call("?cmd=get" + auth), "\"error\": \"2\""));

    auto log = m_peer.RequestLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "GET /manager/manager.php?cmd=get" + auth);
}

}  // namespace
