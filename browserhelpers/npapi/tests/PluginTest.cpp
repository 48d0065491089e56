// NPPontek in our browser host, loaded from the build folder through its entry points, against the
// web-service peer and a recording client window in another process.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "browserhelpers/common/tests/HelperTestSupport.h"
#include "tests/hosts/BrowserHost.h"
#include "tests/peers/RawHttpPeer.h"
#include "tests/support/TestTime.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using hosts::BrowserHost;

// The waits for the downloads take the test's own time: they are bound to end.
int WaitLimitMs() {
    return static_cast<int>(kelo::test::TestTimeLeft().count());
}

// Put into a result variable before a call, it shows afterwards whether the call wrote to it. It
// differs from every value these tests expect to be written: 0, 2, 8, 9, 10 and 100.
constexpr int32_t kUnset = -7;

// Each test gets a freshly made host with the plug-in loaded and an allowed origin set. Creating
// the instance is left to the test, since some tests check that step itself.
class PluginTest : public helpertest::HelperTest {
protected:
    void SetUp() override {
        HelperTest::SetUp();
        m_host = std::make_unique<BrowserHost>();
        std::string problem;
        ASSERT_TRUE(m_host->Load(PluginPath(), problem)) << problem;
        // The origin carries a path here, while a later test sets the bare origin; the plug-in's
        // site check accepts both.
        m_host->SetOrigin(Origin() + "/widgets/page.html");
    }
    void TearDown() override {
        m_host.reset();
        // The count is read only after the host is gone. A user text or interface id that a test
        // does not hand back through memfree is what this is meant to catch.
        EXPECT_EQ(BrowserHost::Outstanding(), 0) << "memory of the browser not given back";
        HelperTest::TearDown();
    }
    static std::string PluginPath() { return std::string(KELO_BIN_DIR) + "/libNPPontek.so"; }

    // Embeds the plug-in and takes its peer.
    nsIPontekPlugin* Script() {
        // These are EXPECTs because an ASSERT cannot be used in a function that returns a value,
        // so callers check the returned peer themselves. SetWindow precedes GetPeer because the
        // peer is handed the instance's window when it is requested, and that window is where
        // completions go.
        EXPECT_EQ(m_host->New(), NPERR_NO_ERROR);
        EXPECT_EQ(m_host->SetWindow(), NPERR_NO_ERROR);
        EXPECT_EQ(m_host->GetPeer(), NPERR_NO_ERROR);
        return m_host->Peer();
    }
    bool WaitFinished(nsIPontekPlugin* peer, const char* id) {
        // Completions reach the plug-in as messages to a window on this thread, so the wait has to
        // pump; merely sleeping would not deliver them.
        return m_host->Pump(
            [&] {
                // Set back to 0 on every poll, because Finished can return NS_OK without writing a
                // result.
                int32_t finished = 0;
                return peer->Finished(id, &finished) == NS_OK && finished == 1;
            },
            WaitLimitMs());
    }
    // The return code is dropped on purpose: a refused call or an id without a task shows up as
    // kUnset.
    int32_t Status(nsIPontekPlugin* peer, const char* id) {
        int32_t status = kUnset;
        peer->GetStatus(id, &status);
        return status;
    }
    // The parts are joined without a separator, so m_install has to end in one. For "w1" the
    // result ends in "widgets/w1.fenwo".
    std::string Package(const std::string& id) const { return m_install + "widgets/" + id + ".fenwo"; }

    std::unique_ptr<BrowserHost> m_host;
};

TEST_F(PluginTest, EntryPointsCheckTheTablesTheyAreGiven) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so the checks run on the
    // very module that SetUp loaded and not on a second one.
    void* module = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(module);
    auto entryPoints = reinterpret_cast<NP_GetEntryPointsProcPtr>(dlsym(module, "NP_GetEntryPoints"));
    auto initialize = reinterpret_cast<NP_InitializeProcPtr>(dlsym(module, "NP_Initialize"));
    auto shutdown = reinterpret_cast<NP_ShutdownProcPtr>(dlsym(module, "NP_Shutdown"));
    auto mime = reinterpret_cast<NP_GetMIMEDescriptionProcPtr>(dlsym(module, "NP_GetMIMEDescription"));
    ASSERT_TRUE(entryPoints && initialize && shutdown && mime);
    EXPECT_STREQ(mime(), "application/pontek-plugin::NPPontek 1.0");

    EXPECT_EQ(entryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs small{};
    // One byte short is the nearest size that has to fail; newp staying null shows that the
    // refused table was not written to.
    small.size = sizeof(NPPluginFuncs) - 1;
    EXPECT_EQ(entryPoints(&small), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(small.newp, nullptr);
    NPPluginFuncs functions{};
    functions.size = sizeof functions;
    EXPECT_EQ(entryPoints(&functions), NPERR_NO_ERROR);
    EXPECT_TRUE(functions.newp && functions.destroy && functions.setwindow && functions.newstream &&
                functions.destroystream && functions.asfile && functions.writeready && functions.write &&
                functions.print && functions.event && functions.urlnotify && functions.getvalue &&
                functions.setvalue);
    // The version is 1, so the shift leaves 0, the major part.
    EXPECT_EQ(functions.version >> 8, NP_VERSION_MAJOR);

    EXPECT_EQ(initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPNetscapeFuncs browser = m_host->BrowserFunctions();
    // Major 0 + 1 shifted by 8 gives 0x0100. The size is still right, so only the version can
    // cause the refusal.
    browser.version = static_cast<uint16_t>((NP_VERSION_MAJOR + 1) << 8);
    EXPECT_EQ(initialize(&browser), NPERR_INCOMPATIBLE_VERSION_ERROR);
    // A fresh copy is needed: with the changed version still in place, the version check would
    // answer before the size is looked at.
    browser = m_host->BrowserFunctions();
    browser.size = sizeof(NPNetscapeFuncs) - 1;
    EXPECT_EQ(initialize(&browser), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(initialize(&m_host->BrowserFunctions()), NPERR_NO_ERROR);
    // Shutting down does not rule out a new start. The last initialize also leaves the host's real
    // functions in the plug-in.
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
    EXPECT_EQ(initialize(&m_host->BrowserFunctions()), NPERR_NO_ERROR);
}

TEST_F(PluginTest, LifeCycleFromNewToACallOnTheDetachedPeer) {
    ASSERT_TRUE(ServePackage("w1.fenwo", "w1", "1.0"));
    // Each entry pairs a method number with the client's answer to it; the 1 for 302 is what
    // Execute returns further down.
    StartRecordingClient({"301=1", "302=1"});
    SetClientValue("Current_UID", "1001");

    EXPECT_EQ(m_host->New(), NPERR_NO_ERROR);
    // No window yet: nothing is set up; the first real window is.
    EXPECT_EQ(m_host->SetWindow(false), NPERR_NO_ERROR);
    EXPECT_EQ(m_host->SetWindow(), NPERR_NO_ERROR);
    // With the instance already initialized, the second real window skips init and goes straight
    // to the base class's answer.
    EXPECT_EQ(m_host->SetWindow(), NPERR_NO_ERROR);

    // Values: the peer (created once), its interface id, and nothing for anything else.
    nsISupports* first = nullptr;
    nsISupports* second = nullptr;
    ASSERT_EQ(m_host->Functions().getvalue(m_host->Instance(), NPPVpluginScriptableInstance, &first),
              NPERR_NO_ERROR);
    ASSERT_EQ(m_host->Functions().getvalue(m_host->Instance(), NPPVpluginScriptableInstance, &second),
              NPERR_NO_ERROR);
    // Both requests give the same object, each with a reference of its own. The count is now 3:
    // the instance's and the two taken here.
    EXPECT_EQ(first, second);
    nsIID* iid = nullptr;
    ASSERT_EQ(m_host->Functions().getvalue(m_host->Instance(), NPPVpluginScriptableIID, &iid),
              NPERR_NO_ERROR);
    EXPECT_TRUE(iid->Equals(NS_IPONTEKPLUGIN_IID));
    // The plug-in took this memory from the browser's allocator, so it is freed through the same
    // table.
    m_host->BrowserFunctions().memfree(iid);
    // A known address, so that the check after the call can tell an untouched variable from one
    // set to null.
    void* other = &iid;
    EXPECT_EQ(m_host->Functions().getvalue(m_host->Instance(), static_cast<NPPVariable>(1), &other),
              NPERR_NO_ERROR);
    EXPECT_EQ(other, &iid);
    // The peer answers its interfaces and the class information a browser needs.
    void* queried = nullptr;
    EXPECT_EQ(first->QueryInterface(NS_ISUPPORTS_IID, nullptr), NS_ERROR_NULL_POINTER);
    // This id matches none of the three the peer knows.
    EXPECT_EQ(first->QueryInterface(nsIID{1, 2, 3, {4}}, &queried), NS_NOINTERFACE);
    nsIClassInfo* info = nullptr;
    ASSERT_EQ(first->QueryInterface(NS_ICLASSINFO_IID, reinterpret_cast<void**>(&info)), NS_OK);
    uint32_t flags = 0, language = 0;
    EXPECT_EQ(info->GetFlags(&flags), NS_OK);
    // DOM_OBJECT 8 | PLUGIN_OBJECT 16 = 24.
    EXPECT_EQ(flags, 24u);
    EXPECT_EQ(info->GetImplementationLanguage(&language), NS_OK);
    EXPECT_EQ(language, 1u);
    char* text = nullptr;
    EXPECT_EQ(info->GetContractID(&text), NS_ERROR_NOT_IMPLEMENTED);
    // All interfaces share one counter, so releasing through the class information drops the
    // reference that QueryInterface added. The two releases after it leave only the instance's
    // own.
    info->Release();
    first->Release();
    second->Release();

    // The nine calls, through the peer as a page gets it.
    ASSERT_EQ(m_host->GetPeer(), NPERR_NO_ERROR);
    nsIPontekPlugin* peer = m_host->Peer();
    int32_t value = kUnset;
    EXPECT_EQ(peer->GetClientStatus(&value), NS_OK);
    EXPECT_EQ(value, 0);
    char* user = nullptr;
    EXPECT_EQ(peer->GetUserID(&user), NS_OK);
    ASSERT_TRUE(user);
    EXPECT_STREQ(user, "1001");
    m_host->BrowserFunctions().memfree(user);
    value = kUnset;
    EXPECT_EQ(peer->Download(FileUrl("w1.fenwo").c_str(), "w1", "1.0", "1001", &value), NS_OK);
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(WaitFinished(peer, "w1"));
    EXPECT_EQ(Status(peer, "w1"), 10);
    value = kUnset;
    EXPECT_EQ(peer->GetProgress("w1", &value), NS_OK);
    EXPECT_EQ(value, 100);
    // The client's answer to 302 comes back as the return value, so success here is 1 and not
    // NS_OK.
    EXPECT_EQ(peer->Execute("w1", "1001"), 1u);
    EXPECT_EQ(peer->UpdateListTime("1001", 42), NS_OK);
    EXPECT_EQ(peer->Cancel("w1"), NS_OK);
    // After Cancel the manager has no status for the id: the call still succeeds, but the variable
    // keeps -7.
    value = kUnset;
    EXPECT_EQ(peer->GetStatus("w1", &value), NS_OK);
    EXPECT_EQ(value, kUnset);
    // The log fixes both the order and the exact text of the messages. The 301 line names the
    // package file, 302 belongs to Execute, 305 carries the time 42 from UpdateListTime, and 306
    // belongs to Cancel.
    EXPECT_EQ(ClientLog(),
              (std::vector<std::string>{
                  "2 KeloFenwo://|usr=1001|method=304|",
                  "2 KeloFenwo://|id=w1|usr=1001|version=1.0|file=" + Package("w1") + "|method=301|",
                  "2 KeloFenwo://|id=w1|usr=1001|method=302|",
                  "2 KeloFenwo://|usr=1001|method=305|updatetime=42|",
                  "2 KeloFenwo://|id=w1|method=306|",
              }));

    // Destroyed while the page still holds the peer: the peer is detached and refuses every call.
    EXPECT_EQ(m_host->Destroy(), NPERR_NO_ERROR);
    // Counted after Destroy, so any growth could only come from the refused calls that follow.
    const size_t sent = ClientLog().size();
    value = kUnset;
    EXPECT_EQ(peer->Download(FileUrl("w1.fenwo").c_str(), "w2", "1.0", "", &value), NS_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(peer->GetClientStatus(&value), NS_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(peer->Execute("w1", ""), NS_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(peer->Cancel("w1"), NS_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(value, kUnset);
    EXPECT_EQ(ClientLog().size(), sent);
    // The instance dropped its reference in Destroy, so this one is the last and deletes the peer.
    m_host->ReleasePeer();
}

TEST_F(PluginTest, AnInstanceNeverScriptedAndOneWithoutAWindow) {
    // Embedded, never scripted, destroyed.
    EXPECT_EQ(m_host->New(), NPERR_NO_ERROR);
    EXPECT_EQ(m_host->SetWindow(), NPERR_NO_ERROR);
    EXPECT_EQ(m_host->Destroy(), NPERR_NO_ERROR);
    // Calls on no instance at all.
    EXPECT_EQ(m_host->Functions().newp(nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    // Destroy has cleared pdata, so the instance record is valid but holds no plug-in object.
    // SetWindow reports that as an error, while a second Destroy has nothing left to do and
    // succeeds.
    EXPECT_EQ(m_host->Functions().setwindow(m_host->Instance(), nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(m_host->Functions().destroy(m_host->Instance(), nullptr), NPERR_NO_ERROR);
}

TEST_F(PluginTest, WhereThePluginDiffersFromTheControl) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));
    StartRecordingClient({"301=0"});
    nsIPontekPlugin* peer = Script();
    ASSERT_TRUE(peer);
    int32_t value = kUnset;
    // A missing id gets a different code from each call: NS_ERROR_FAILURE from Download and
    // Cancel, NS_ERROR_NULL_POINTER from Execute.
    EXPECT_EQ(peer->Download(FileUrl("p.fenwo").c_str(), nullptr, "1.0", "", &value), NS_ERROR_FAILURE);
    EXPECT_EQ(peer->Cancel(nullptr), NS_ERROR_FAILURE);
    EXPECT_EQ(peer->Execute(nullptr, ""), NS_ERROR_NULL_POINTER);
    EXPECT_EQ(peer->GetClientStatus(nullptr), NS_ERROR_FAILURE);
    EXPECT_EQ(peer->UpdateListTime(nullptr, 1), NS_ERROR_FAILURE);
    // The bar separates the fields in the messages to the client, so an id containing one is
    // refused as an illegal value.
    EXPECT_EQ(peer->Download(FileUrl("p.fenwo").c_str(), "a|b", "1.0", "", &value), NS_ERROR_ILLEGAL_VALUE);
    // A null result is accepted by GetStatus but is an error for GetClientStatus above.
    EXPECT_EQ(peer->GetStatus("p", nullptr), NS_OK);
    EXPECT_EQ(value, kUnset);
    EXPECT_TRUE(ClientLog().empty());

    // The client refuses the package: the task fails and the package file is gone again.
    EXPECT_EQ(peer->Download(FileUrl("p.fenwo").c_str(), "p", "1.0", "", &value), NS_OK);
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(WaitFinished(peer, "p"));
    // The answer 0 to 301 ends the task in status 9, where the accepted package of the life cycle
    // test ends in 10.
    EXPECT_EQ(Status(peer, "p"), 9);
    EXPECT_FALSE(fs::exists(Package("p")));

    // Without an install folder: NS_OK with 2.
    auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ | KEY_SET_VALUE);
    ASSERT_TRUE(key && key->DeleteValue("Install_Dir"));
    // The page's reference goes first, so Destroy drops the last one and deletes the peer. The
    // next Script then brings a new peer with a new download manager, which meets the missing
    // value from its start.
    m_host->ReleasePeer();
    m_host->Destroy();
    peer = Script();
    value = kUnset;
    EXPECT_EQ(peer->Download(FileUrl("p.fenwo").c_str(), "q", "1.0", "", &value), NS_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(peer->GetClientStatus(&value), NS_OK);
    EXPECT_EQ(value, 2);
}

TEST_F(PluginTest, APageFromASiteNotAllowedChangesNothing) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));
    StartRecordingClient({"303=0"});
    SetClientValue("Current_UID", "1001");
    // The package is in place beforehand, so the refused calls have something they could have
    // found, and the permitted download at the end has nothing to wait for.
    test::WriteFile(Package("here"), "present");
    nsIPontekPlugin* peer = Script();
    ASSERT_TRUE(peer);
    // The cases cover another port, https with the site's name, the allowed origin only inside a
    // query, the site after a backslash and an at sign, where URL parsers can disagree on the
    // host, an empty origin, and the right origin that the browser fails to report.
    struct Page {
        std::string origin;
        bool reported;
    } pages[] = {{"http://127.0.0.1:1", true},
                 {"https://" + Site(), true},
                 {"http://evil.example/?" + Origin(), true},
                 {"http://evil.example\\@" + Site() + "/", true},
                 {"", true},
                 {Origin(), false}};
    for (const Page& page : pages) {
        // The same peer serves every case. The origin is asked for on each call, so the change
        // takes effect without embedding the plug-in again.
        m_host->SetOrigin(page.origin, page.reported);
        int32_t value = kUnset;
        char* user = nullptr;
        EXPECT_EQ(peer->Download(FileUrl("p.fenwo").c_str(), "here", "1.0", "", &value), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->Cancel("here"), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->GetProgress("here", &value), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->Execute("here", ""), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->GetStatus("here", &value), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->Finished("here", &value), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->GetClientStatus(&value), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->GetUserID(&user), NS_ERROR_FAILURE);
        EXPECT_EQ(peer->UpdateListTime("1001", 5), NS_ERROR_FAILURE);
        // One check serves all the calls that take value, since none of them may write to it when
        // refused.
        EXPECT_EQ(value, kUnset) << page.origin;
        EXPECT_EQ(user, nullptr);
    }
    EXPECT_TRUE(ClientLog().empty());
    // The same page from the allowed site works.
    m_host->SetOrigin(Origin());
    int32_t value = kUnset;
    EXPECT_EQ(peer->Download(FileUrl("p.fenwo").c_str(), "here", "1.0", "", &value), NS_OK);
    EXPECT_EQ(value, 0);
    // Status 10 is there at once, without pumping, because the package file already exists.
    EXPECT_EQ(Status(peer, "here"), 10);
}

TEST_F(PluginTest, DestroyingTheInstanceEndsItsTransfers) {
    StartRecordingClient({"301=1"});
    // Servers that take the request and say nothing: each sees its connection closed when the transfer
    // ends, and only then.
    rawpeer::RawHttpPeer first({rawpeer::ReadHead(), rawpeer::Silence()});
    rawpeer::RawHttpPeer second({rawpeer::ReadHead(), rawpeer::Silence()});
    nsIPontekPlugin* peer = Script();
    ASSERT_TRUE(peer);
    struct Transfer {
        const char* id;
        rawpeer::RawHttpPeer* server;
    } transfers[] = {{"one", &first}, {"two", &second}};
    for (const Transfer& t : transfers) {
        int32_t value = kUnset;
        EXPECT_EQ(peer->Download(t.server->Address("/p.fenwo").c_str(), t.id, "1.0", "", &value), NS_OK);
        EXPECT_EQ(value, 0);
        // Status 8 is reached while the server holds back its answer. Together with the request
        // seen below, it shows that the transfer is really under way before the instance is
        // destroyed.
        ASSERT_TRUE(m_host->Pump([&] { return Status(peer, t.id) == 8; }, WaitLimitMs())) << t.id;
        ASSERT_TRUE(t.server->WaitRequest(0)) << t.id;
        // A limit of 0 ms only looks at the present state: the connection is still open, so its
        // later end can be put down to Destroy.
        EXPECT_FALSE(t.server->WaitEnded(0, std::chrono::milliseconds(0))) << t.id;
    }
    // The page still holds the peer, but its transfers end with the instance.
    EXPECT_EQ(m_host->Destroy(), NPERR_NO_ERROR);
    // The host still holds a reference, so the peer was not deleted; the connections end because
    // the instance's destructor calls StopAllDownloads.
    EXPECT_TRUE(first.WaitEnded(0));
    EXPECT_TRUE(second.WaitEnded(0));
    // A stopped transfer leaves no package file, and the client is not told of a package through
    // 301.
    for (const char* id : {"one", "two"}) EXPECT_FALSE(fs::exists(Package(id))) << id;
    for (const std::string& line : ClientLog()) EXPECT_EQ(line.find("method=301"), std::string::npos);
    // Released only now, so that everything above was checked with the peer outliving its
    // instance.
    m_host->ReleasePeer();
}

}  // namespace
}  // namespace kelo
