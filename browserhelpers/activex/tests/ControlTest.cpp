// The Pontek control in our container, created through its class registration, against the web-service
// peer and a recording client window in another process.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "browserhelpers/common/tests/HelperTestSupport.h"
#include "platform/MessageLoop.h"
#include "tests/hosts/ControlDriver.h"
#include "tests/support/PumpUntil.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using hosts::ControlDriver;
using namespace kelo::pontek;

// Preset for out parameters: a value still at -7 after a call shows that the method did not write
// it.
constexpr int32_t kUnset = -7;

std::string ModulePath() {
    return std::string(KELO_BIN_DIR) + "/libPontek.so";
}

// Tells a missing key, "(no key)", from a key without that value, "(none)". The latter is the
// preset that remains when QueryString finds nothing, so its result needs no check.
std::string RegistryValue(const std::string& key, const std::string& name = "") {
    auto opened = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\" + key, KEY_READ);
    std::string value = "(none)";
    if (!opened) return "(no key)";
    opened->QueryString(name, value, 4096);
    return value;
}

// Gives each test a registered library and a live control on a page of the allowed origin. Tests
// call the control through m_control and read what it raised from the driver.
class ControlTest : public helpertest::HelperTest {
protected:
    void SetUp() override {
        HelperTest::SetUp();
        // Registration has to come before Create, because the driver finds the library through the
        // class records.
        ASSERT_EQ(ControlDriver::Register(ModulePath()), S_OK);
        m_driver = std::make_unique<ControlDriver>();
        m_driver->SetLocation(Origin() + "/widgets/index.html");
        std::string problem;
        ASSERT_TRUE(m_driver->Create(problem)) << problem;
        m_control = m_driver->Control();
    }
    void TearDown() override {
        // The control goes first, while everything the base fixture set up is still there for it.
        m_driver.reset();
        HelperTest::TearDown();
    }
    // Pumps messages while it asks, since the completion of a transfer is handled on this thread.
    // Finished also turns 1 for a failed transfer, so callers look at the last event to tell the
    // outcome.
    bool WaitFinished(const char* id) {
        return kelo::test::PumpUntil([&] {
            int32_t finished = 0;
            return m_control->Finished(id, &finished) == S_OK && finished == 1;
        });
    }
    // Picks the recorded lines that end in a space and the id, and cuts that ending off: "event
    // OnFinish 10 big" gives "event OnFinish 10" for "big". The leading space keeps "big" from
    // matching a longer id such as "xbig".
    std::vector<std::string> EventsOf(const std::string& id) {
        std::vector<std::string> out;
        for (const std::string& line : m_driver->Events()) {
            // Guards the subtraction below, which would wrap for a line no longer than the id.
            if (line.size() > id.size() &&
                line.compare(line.size() - id.size() - 1, id.size() + 1, " " + id) == 0)
                out.push_back(line.substr(0, line.size() - id.size() - 1));
        }
        return out;
    }
    std::string Package(const std::string& id) const { return m_install + "widgets/" + id + ".fenwo"; }

    std::unique_ptr<ControlDriver> m_driver;
    // Borrowed from m_driver, so it has to be fetched again whenever the driver is replaced.
    IHelperActiveX* m_control = nullptr;
};

TEST_F(ControlTest, RegistrationWritesAndRemovesTheClassRecords) {
    // The identifiers are written out as text here, so a changed constant in the library shows up
    // as a failing record.
    const std::string clsid = "CLSID\\{D280B194-32D6-4E09-93C2-A99279307DF3}";
    // The library records its resolved path, so the expected one has its links resolved too.
    const std::string module = fs::canonical(ModulePath()).string();
    struct Record {
        std::string key;
        std::string name;
        std::string value;
    } records[] = {
        {"AppID\\{4031ECF1-83F1-4F2C-AE7A-8D172ECCF969}", "", "Pontek"},
        {"AppID\\Pontek.DLL", "AppID", "{4031ECF1-83F1-4F2C-AE7A-8D172ECCF969}"},
        {"Pontek.HelperActiveX.1", "", "HelperActiveX Class"},
        {"Pontek.HelperActiveX.1\\CLSID", "", "{D280B194-32D6-4E09-93C2-A99279307DF3}"},
        {"Pontek.HelperActiveX", "", "HelperActiveX Class"},
        {"Pontek.HelperActiveX\\CLSID", "", "{D280B194-32D6-4E09-93C2-A99279307DF3}"},
        {"Pontek.HelperActiveX\\CurVer", "", "Pontek.HelperActiveX.1"},
        {clsid, "", "HelperActiveX Class"},
        {clsid, "AppID", "{4031ECF1-83F1-4F2C-AE7A-8D172ECCF969}"},
        {clsid + "\\ProgID", "", "Pontek.HelperActiveX.1"},
        {clsid + "\\VersionIndependentProgID", "", "Pontek.HelperActiveX"},
        {clsid + "\\Programmable", "", "(none)"},
        {clsid + "\\Control", "", "(none)"},
        {clsid + "\\InprocServer32", "", module},
        {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {clsid + "\\ToolboxBitmap32", "", module + ", 102"},
        {clsid + "\\MiscStatus", "", "0"},
        {clsid + "\\MiscStatus\\1", "", "131473"},
        {clsid + "\\TypeLib", "", "{806D6F35-45B3-41A3-AB94-87623B93BE3D}"},
        {clsid + "\\Version", "", "1.0"},
        {"TypeLib\\{806D6F35-45B3-41A3-AB94-87623B93BE3D}\\1.0", "", "Pontek 1.0 Type Library"},
        {"Interface\\{586802B1-8050-4FC0-8BF1-8A1274054474}", "", "IHelperActiveX"},
        {"Interface\\{A4F79A0B-2F84-4DB6-8059-1C8399DBB24A}", "", "_IHelperActiveXEvents"},
    };
    // The first pass reads what SetUp registered. For the two marker keys "(none)" means that the
    // key exists and has no default value.
    for (const Record& r : records)
        EXPECT_EQ(RegistryValue(r.key, r.name), r.value) << r.key << " " << r.name;
    EXPECT_EQ(ControlDriver::RegisteredModule(), module);

    // Registering again rewrites the class key; what another class keeps under the shared keys stays.
    ASSERT_TRUE(RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\" + clsid + "\\Stale"));
    // Plays the record of another class below the shared AppID key; it has to outlive both the
    // second registration and the removal.
    ASSERT_TRUE(RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\AppID\\Other.DLL"));
    EXPECT_EQ(ControlDriver::Register(ModulePath()), S_OK);
    EXPECT_EQ(RegistryValue(clsid + "\\Stale"), "(no key)");
    EXPECT_EQ(ControlDriver::Unregister(ModulePath()), S_OK);
    // "(no key)" is stricter than a missing value: the key itself has to be gone.
    for (const Record& r : records) EXPECT_EQ(RegistryValue(r.key, r.name), "(no key)") << r.key;
    EXPECT_NE(RegistryValue("AppID\\Other.DLL"), "(no key)");
    EXPECT_EQ(ControlDriver::RegisteredModule(), "");
    // With the records removed, a new driver has no way to the library, although it is still
    // loaded in this process.
    ControlDriver unregistered;
    std::string problem;
    EXPECT_FALSE(unregistered.Create(problem));
}

TEST_F(ControlTest, TheFactoryTheInterfacesAndTheSafetyOptions) {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so the exports called
    // here share their live count with the fixture's control.
    void* module = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(module);
    auto create = reinterpret_cast<DllGetClassObjectProc>(dlsym(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<DllCanUnloadNowProc>(dlsym(module, "DllCanUnloadNow"));
    ASSERT_TRUE(create && canUnload);
    // Starts non-null, so the null expected below proves that the export cleared it before
    // refusing the class.
    void* object = &module;
    EXPECT_EQ(create(IID_IHelperActiveX, IID_IHelperActiveX, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // This call creates a control before the interface is refused. The export has to release it
    // again, or canUnload could not answer S_OK at the end.
    EXPECT_EQ(create(CLSID_HelperActiveX, LIBID_PontekLib, &object), E_NOINTERFACE);
    EXPECT_EQ(create(CLSID_HelperActiveX, IID_IHelperActiveX, nullptr), E_POINTER);
    EXPECT_EQ(canUnload(), S_FALSE);  // the fixture's control is alive

    IObjectSafety* safety = nullptr;
    ASSERT_EQ(m_control->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
    uint32_t supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IHelperActiveX, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    EXPECT_EQ(enabled, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    // Only the untrusted caller option is supported; asking for the untrusted data option has to
    // fail and not be accepted silently.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IHelperActiveX, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                INTERFACESAFE_FOR_UNTRUSTED_DATA),
              E_FAIL);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IHelperActiveX, nullptr, &enabled), E_POINTER);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(LIBID_PontekLib, &supported, &enabled), E_NOINTERFACE);
    safety->Release();
    void* none = nullptr;
    EXPECT_EQ(m_control->QueryInterface(CLSID_HelperActiveX, &none), E_NOINTERFACE);

    // A connection that is not there.
    IHelperConnectionPoint* point = nullptr;
    // The id of the event interface is what leads to the connection point here.
    ASSERT_EQ(m_control->QueryInterface(DIID__IHelperActiveXEvents, reinterpret_cast<void**>(&point)), S_OK);
    EXPECT_EQ(point->Unadvise(999), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Advise(nullptr, nullptr), E_POINTER);
    point->Release();

    // The interfaces fetched above are released by now, so dropping the driver's control brings
    // the live count to 0. A leaked reference would keep the answer at S_FALSE.
    m_driver->Release();
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(ControlTest, EventsArriveInOrderOnTheControlsThread) {
    ASSERT_TRUE(ServePackage("big.fenwo", "big", "1.0", 32 * 1024));
    // The answer 1 to the install command is what makes the finish a 10; an answer of 0 would make
    // it a 9.
    StartRecordingClient({"301=1"});
    int32_t value = kUnset;
    EXPECT_EQ(m_control->Download(FileUrl("big.fenwo", "slow").c_str(), "big", "1.0", "", &value), S_OK);
    // 0 says that the download was accepted, not that it is complete; the wait below is for that.
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(WaitFinished("big"));
    // The finish is raised with the completion, after every status and progress of the transfer.
    std::vector<std::string> events = EventsOf("big");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "event OnFinish 10");
    std::vector<std::string> statuses;
    int lastProgress = -1;
    // Leaves out the last event, the finish, which was checked above. Written as i + 1 so that it
    // cannot underflow.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const std::string& e = events[i];
        // 15 is the length of "event OnStatus " and 17, below, that of "event OnProgress ", so
        // what is cut out is the number.
        if (e.rfind("event OnStatus ", 0) == 0) statuses.push_back(e.substr(15));
        if (e.rfind("event OnProgress ", 0) == 0) {
            int progress = std::stoi(e.substr(17));
            // Progress may repeat but not fall; the start value of -1 lets a first report of 0
            // pass.
            EXPECT_GE(progress, lastProgress);
            lastProgress = progress;
        }
        EXPECT_EQ(e.find("other thread"), std::string::npos) << e;
    }
    // The final 10 is not in this list: the manager stores it as the status but reports it through
    // OnFinish alone.
    EXPECT_EQ(statuses, (std::vector<std::string>{"1", "2", "8", "4", "6"}));
    EXPECT_EQ(lastProgress, 100);
    // The last status comes after the last progress: data ended.
    EXPECT_EQ(events[events.size() - 2], "event OnStatus 6");

    // A failed transfer finishes with 9.
    EXPECT_EQ(m_control->Download(FileUrl("big.fenwo", "404").c_str(), "lost", "1.0", "", &value), S_OK);
    ASSERT_TRUE(WaitFinished("lost"));
    EXPECT_EQ(EventsOf("lost").back(), "event OnFinish 9");

    // Without a sink nothing is raised.
    m_driver->Disconnect();
    const size_t before = m_driver->Events().size();
    EXPECT_EQ(m_control->Download(FileUrl("big.fenwo").c_str(), "quiet", "1.0", "", &value), S_OK);
    ASSERT_TRUE(WaitFinished("quiet"));
    EXPECT_EQ(m_driver->Events().size(), before);
}

// Goes through the result codes in three settings: no client, a recording client with set answers,
// and no install folder.
TEST_F(ControlTest, ResultsOfTheMethods) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));
    // Without a client: 3 with S_OK, and Execute answers S_FALSE (1).
    int32_t value = kUnset;
    EXPECT_EQ(m_control->Download(FileUrl("p.fenwo").c_str(), "p", "1.0", "", &value), S_OK);
    // With no client window the list question is answered 1, which Download takes like a full
    // list. It stops there, before a task is made.
    EXPECT_EQ(value, 3);
    EXPECT_EQ(m_control->Execute("p", ""), S_FALSE);
    EXPECT_EQ(m_control->Execute(nullptr, ""), S_FALSE);
    EXPECT_EQ(m_control->GetClientStatus(nullptr), S_FALSE);
    EXPECT_EQ(m_control->UpdateListTime(nullptr, 5), S_FALSE);
    EXPECT_EQ(m_control->GetClientStatus(&value), S_OK);
    // 1 means that the install folder is known but no client window answers; 2 would mean no
    // folder.
    EXPECT_EQ(value, 1);
    std::string user = "untouched";
    EXPECT_EQ(m_control->GetUserID(&user), S_OK);
    // A missing user id is no error: S_OK, with the caller's string left alone.
    EXPECT_EQ(user, "untouched");
    SetClientValue("Current_UID", "1001");
    EXPECT_EQ(m_control->GetUserID(&user), S_OK);
    EXPECT_EQ(user, "1001");
    value = kUnset;
    EXPECT_EQ(m_control->GetStatus("nothing", &value), S_OK);
    // An unknown id likewise gives S_OK and leaves the value unwritten.
    EXPECT_EQ(value, kUnset);

    // A package already present that the client finds current: finished before the method returns.
    StartRecordingClient({"303=0"});
    // The file makes the manager offer the package to the client (303) before any transfer; the
    // answer 0 then ends the download at once.
    test::WriteFile(Package("here"), "present");
    EXPECT_EQ(m_control->Download(FileUrl("p.fenwo").c_str(), "here", "1.0", nullptr, &value), S_OK);
    EXPECT_EQ(value, 0);
    // Compares the whole list: no status and no progress, since nothing was transferred. No
    // messages are pumped before this check, so the event came from within the call.
    EXPECT_EQ(EventsOf("here"), std::vector<std::string>{"event OnFinish 10"});
    StopRecordingClient();

    // The client answers -1 to 303: S_FALSE with 1.
    StartRecordingClient({"303=-1"});
    EXPECT_EQ(m_control->Download(FileUrl("p.fenwo").c_str(), "here", "1.0", nullptr, &value), S_FALSE);
    EXPECT_EQ(value, 1);
    // Ids become part of file names and of command fields, so ".." with separators is refused here
    // and '|' by Cancel below.
    EXPECT_EQ(m_control->Download(FileUrl("p.fenwo").c_str(), "a/../b", "1.0", nullptr, &value),
              E_INVALIDARG);
    EXPECT_EQ(m_control->Cancel("x|y"), E_INVALIDARG);
    EXPECT_EQ(m_control->Cancel("here"), S_OK);

    // No install folder: S_FALSE with 2.
    auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ | KEY_SET_VALUE);
    ASSERT_TRUE(key && key->DeleteValue("Install_Dir"));
    // A new control is needed because the manager keeps the install folder after its first
    // successful read and would not notice the deleted value. The client still runs, so Download
    // gets past the list question to the folder check.
    m_driver = std::make_unique<ControlDriver>();
    m_driver->SetLocation(Origin());
    std::string problem;
    ASSERT_TRUE(m_driver->Create(problem)) << problem;
    m_control = m_driver->Control();
    EXPECT_EQ(m_control->Download(FileUrl("p.fenwo").c_str(), "p", "1.0", "", &value), S_FALSE);
    EXPECT_EQ(value, 2);
}

TEST_F(ControlTest, APageFromASiteNotAllowedIsDeniedEverything) {
    StartRecordingClient();
    SetClientValue("Current_UID", "1001");
    // Three ways to be outside the allowed origin: another address, the site's name under https,
    // and no page address at all.
    for (const std::string& page : {std::string("http://127.0.0.1:1/"), "https://" + Site(), std::string()}) {
        m_driver->SetLocation(page, !page.empty());
        int32_t value = kUnset;
        std::string user = "untouched";
        EXPECT_EQ(m_control->Download(FileUrl("p.fenwo").c_str(), "w", "1.0", "", &value), E_ACCESSDENIED);
        EXPECT_EQ(m_control->Cancel("w"), E_ACCESSDENIED);
        EXPECT_EQ(m_control->GetProgress("w", &value), E_ACCESSDENIED);
        EXPECT_EQ(m_control->Execute("w", ""), E_ACCESSDENIED);
        EXPECT_EQ(m_control->GetStatus("w", &value), E_ACCESSDENIED);
        EXPECT_EQ(m_control->Finished("w", &value), E_ACCESSDENIED);
        EXPECT_EQ(m_control->GetClientStatus(&value), E_ACCESSDENIED);
        EXPECT_EQ(m_control->GetUserID(&user), E_ACCESSDENIED);
        EXPECT_EQ(m_control->UpdateListTime("1001", 1), E_ACCESSDENIED);
        // A denied call must not write its out parameters, so a page cannot read anything from
        // them.
        EXPECT_EQ(value, kUnset);
        EXPECT_EQ(user, "untouched");
    }
    // The refusal comes before any effect: no command reached the client, no event was raised and
    // no temporary file was made.
    EXPECT_TRUE(ClientLog().empty());
    EXPECT_TRUE(m_driver->Events().empty());
    EXPECT_TRUE(fs::is_empty(m_root / "install" / "tmp"));
}

}  // namespace
}  // namespace kelo
