// The client's update binding against the web-service peer and a stand-in update library that records its
// calls: the announced build reaches the library unless it is -1, and a web service that does not answer
// neither holds the caller nor the shutdown.

#include <chrono>

#include "client/net/FenwoUpdate.h"
#include "client/net/tests/ManagerTestSupport.h"
#include "platform/MessageLoop.h"
#include "tests/support/PumpUntil.h"

namespace kelo::manager_test {
namespace {

class UpdateBindingTest : public ManagerPeerTest {
protected:
    void SetUp() override {
        // The base has to run first, because the log's path is built from m_root.
        ManagerPeerTest::SetUp();
        setenv("KELO_TAMSUN_PROBE_LOG", (m_root + "probe.log").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KELO_TAMSUN_PROBE_LOG");
        ManagerPeerTest::TearDown();
    }
    std::string StateJson() override { return R"({"agentversion": )" + m_announced + "}"; }
    std::string Calls() { return client_test::ReadFile(m_root + "probe.log"); }

    std::string m_announced = "361";
};

// Leading blanks and a sign are accepted, reading stops at the first character that is not a
// digit, and text without a number gives 0. A number too large for 32 bits is held at 2147483647
// instead of wrapping round.
TEST(AnnouncedBuildTest, TheBodyIsReadAsADecimalNumber) {
    struct Case {
        const char* body;
        int32_t build;
    } cases[] = {{"361", 361},
                 {"  42abc", 42},
                 {"-1", -1},
                 {"+7", 7},
                 {"", 0},
                 {"abc", 0},
                 {"99999999999", 2147483647}};
    for (const Case& c : cases) EXPECT_EQ(ReadAnnouncedBuild(c.body), c.build) << c.body;
}

TEST_F(UpdateBindingTest, TheAnnouncedBuildReachesTheLibraryUnlessItIsMinusOne) {
    struct Case {
        const char* mode;
        const char* calls;  // besides the final "Release 600"
    } cases[] = {
        {"", "SetPrjCode 4\nCheckUpdate 361 6.10.360 4\n"},
        {"empty", "SetPrjCode 4\nCheckUpdate 0 6.10.360 4\n"},  // no answer counts 0
        {"404", "SetPrjCode 4\nCheckUpdate 0 6.10.360 4\n"},
        {"minus", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each case starts without a log, so the comparison at the end sees this case's calls
        // alone.
        std::filesystem::remove(m_root + "probe.log");
        if (std::string(c.mode) == "minus") {
            // The peer reads its state when it starts.
            m_announced = "-1";
            // The old peer is stopped before its state file is rewritten and a new one starts on
            // the same folder. SetSite follows, so that the client is set up for the new peer.
            m_peer.reset();
            client_test::WriteFile(m_root + "peer/state.json", StateJson());
            m_peer = std::make_unique<nettest::WebServicePeer>(m_root + "peer");
            SetSite("");
        } else {
            SetSite(c.mode);
        }
        // Counted after a possible restart, since a new peer has its own log. The later comparison
        // then proves that this case really sent a request and was not answered from something
        // earlier.
        size_t requests = m_peer->RequestLog().size();
        {
            // The inner block destroys the binding before the log is read, because "Release 600"
            // is written only then.
            FenwoUpdate binding("TamsunProbe.dll");
            binding.CheckForUpdate(nullptr);
            ASSERT_TRUE(kelo::test::PumpUntil([&] { return binding.Answered(); }));
            ASSERT_GT(m_peer->RequestLog().size(), requests);
            EXPECT_NE(LastRequest().find("/manager/manager.php?cmd=agentversion"), std::string::npos);
        }
        EXPECT_EQ(Calls(), std::string(c.calls) + "Release 600\n");
    }
}

TEST_F(UpdateBindingTest, AServiceThatDoesNotAnswerHoldsNeitherTheStartNorTheShutdown) {
    SetSite("hang");
    auto start = std::chrono::steady_clock::now();
    {
        FenwoUpdate binding("TamsunProbe.dll");
        binding.CheckForUpdate(nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        // Waits until the request has reached the peer, so the binding is destroyed while an
        // answer is still outstanding.
        ASSERT_TRUE(kelo::test::PumpUntil([&] { return !m_peer->RequestLog().empty(); }));
        // The clock starts again here, to time the destructor alone.
        start = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // An abandoned request is not the same as an empty answer: no CheckUpdate with build 0 is made
    // for it.
    EXPECT_EQ(Calls(), "Release 600\n");
}

TEST_F(UpdateBindingTest, WithoutTheLibraryTheCheckDoesNothing) {
    FenwoUpdate binding("NoSuchLibrary.dll");
    binding.CheckForUpdate(nullptr);
    // The check counts as answered even without a library, so code that waits for it does not
    // hang.
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return binding.Answered(); }));
    EXPECT_FALSE(binding.InstallNewVersion());
}

}  // namespace
}  // namespace kelo::manager_test
