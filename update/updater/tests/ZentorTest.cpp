// The updater program against real clients: it closes the client of its installation through the client's
// window, ends one that does not answer, leaves other installations alone, follows its command words,
// completes a setup and removes the work folders it may remove.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "tests/support/TestFiles.h"
#include "tests/support/TestTime.h"
#include "tests/support/TimeOutCheck.h"
#include "tests/system/ClientProcess.h"
#include "update/library/UpdateProducts.h"
#include "update/updater/Zentor.h"

namespace {

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using kelo::test::WriteFile;
using systemtest::ClientProcess;
namespace fs = std::filesystem;

const std::vector<std::string> kFiles = {"libKeloPlatform.so", "libKeloDialogs.so", "libHalvex.so",
                                         "libVorra.so",        "libTamsun.so",      "Zentor"};

class ZentorTest : public ::testing::Test {
protected:
    std::unique_ptr<ClientProcess> StartClient(const std::string& name,
                                               const std::map<std::string, std::string>& settings = {}) {
        auto client = std::make_unique<ClientProcess>(name);
        EXPECT_TRUE(client->Install(kFiles));
        for (const auto& [setting, value] : settings) client->SetSetting(setting, value);
        client->SetSetting("HubPort", "0");
        client->SetSetting("WebServiceSite", "127.0.0.1:1");  // nobody there: the check finds nothing
        client->SetErrorFile(client->Root() / "stderr.txt");
        EXPECT_TRUE(client->Start());
        EXPECT_TRUE(client->WaitListeningPort()) << name;
        return client;
    }

    // Runs the installation's Zentor with the client's environment; its exit code, -1 when it did not end
    // within the test's own time or the limit when given.
    static int RunZentor(const ClientProcess& client, const std::vector<std::string>& arguments,
                         std::optional<std::chrono::milliseconds> limit = {}) {
        std::vector<std::string> argv = {(client.InstallFolder() / "Zentor").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_t pid = client.StartProgram(argv);
        if (pid <= 0) return -1;
        const auto deadline = kelo::test::WaitDeadline(limit);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // How a client that should still run ended, for the failure's message.
    static std::string Ended(ClientProcess& client) {
        const std::optional<int> code = client.WaitExit(0s);
        return "exit " + (code ? std::to_string(*code) : std::string("by a signal")) + "; its errors:\n" +
               ReadFile(client.Root() / "stderr.txt");
    }

    // The installation's work folder, as Zentor computes it.
    static std::string WorkFolder(const ClientProcess& client) {
        setenv("XDG_DATA_HOME", (client.Root() / "data").c_str(), 1);
        std::string folder = kelo::tamsun::UpdateWorkFolder(4, client.InstallFolder().string());
        unsetenv("XDG_DATA_HOME");
        return folder;
    }
};

TEST_F(ZentorTest, OnlyInstallClosesTheClientThroughItsWindow) {
    // The client's own close, not the updater's end of it, is the subject: on a busy machine (and with the
    // leak check at exit) it can take longer than the updater's usual five seconds.
    auto client = StartClient("zentor-words", {{"UpdaterCloseWaits", "600"}});
    // Another installation of the same user runs beside it, in a session of its own.
    auto other = StartClient("zentor-other");
    for (const char* word : {"installnoexit", "Install", "finish"}) {
        EXPECT_EQ(RunZentor(*client, {word, "4", "6.10.360"}), 0) << word;
        EXPECT_TRUE(client->Running()) << word;
    }
    EXPECT_EQ(RunZentor(*client, {"install", "4", "6.10.360"}), 0);
    // The client closed itself, as it does for WM_CLOSE.
    EXPECT_EQ(client->WaitExit(), 0);
    EXPECT_TRUE(other->Running()) << Ended(*other);
}

TEST_F(ZentorTest, AClientThatDoesNotAnswerIsEnded) {
    auto client = StartClient("zentor-stopped");
    auto other = StartClient("zentor-bystander");
    ASSERT_EQ(kill(client->Pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(other->Pid(), SIGSTOP), 0);
    // The updater ends it once the close message's time-out and its waits for the client's end have passed,
    // and not much later.
    const auto timeOut = std::chrono::milliseconds(kelo::zentor::kCloseSendTimeoutMs +
                                                   kelo::zentor::kCloseWaits * kelo::zentor::kCloseWaitMs);
    kelo::test::Stopwatch watch;
    const int code = RunZentor(*client, {"install", "4"}, kelo::test::TimeOutLimit(timeOut));
    EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), timeOut));
    ASSERT_EQ(code, 0);
    const auto deadline = kelo::test::TestDeadline();
    while (client->Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(client->Running());
    // A client of another installation is not ours to end.
    EXPECT_TRUE(other->Running()) << Ended(*other);
    kill(other->Pid(), SIGCONT);
}

TEST_F(ZentorTest, FinishMakesThePublishedDescriptionTheInstalledOne) {
    ClientProcess client("zentor-finish");
    ASSERT_TRUE(client.Install(kFiles));
    std::string work = WorkFolder(client);
    const std::string published =
        "<?xml version=\"1.0\"?><update><update_code>361</update_code><module>4</module><type>10</type>"
        "<main_ver>6.11</main_ver><patch_ver>0</patch_ver><update_status>1</update_status><mainfile>m</"
        "mainfile>"
        "<patchfile>p</patchfile><localfile>s.run</localfile><down_retry>1</down_retry></update>";
    WriteFile(work + "Update.bk", published);
    WriteFile(work + "Update.xml", "<?xml version=\"1.0\"?><update><update_code>1</update_code></update>");
    EXPECT_EQ(RunZentor(client, {"finish", "4"}), 0);
    std::string local = ReadFile(work + "Update.xml");
    EXPECT_NE(local.find("<update_code>361</update_code>"), std::string::npos) << local;
    EXPECT_NE(local.find("<update_status>0</update_status>"), std::string::npos) << local;
    EXPECT_EQ(local, ReadFile(work + "Update.bk"));
}

TEST_F(ZentorTest, UninstRemovesOnlyWhatItMay) {
    ClientProcess client("zentor-uninst");
    ASSERT_TRUE(client.Install(kFiles));
    std::string work = WorkFolder(client);
    WriteFile(work + "Update.xml", "x");
    WriteFile(work + "setup.run", "x");
    WriteFile(work + "Temp/setup.run.zqd", "partial");
    EXPECT_EQ(RunZentor(client, {"uninst", "4"}), 1);
    EXPECT_FALSE(fs::exists(work + "Update.xml"));
    EXPECT_FALSE(fs::exists(work + "setup.run"));
    // A folder that is not empty stays, and so do the folders above it.
    EXPECT_EQ(ReadFile(work + "Temp/setup.run.zqd"), "partial");
    fs::remove(work + "Temp/setup.run.zqd");
    EXPECT_EQ(RunZentor(client, {"uninst", "4"}), 1);
    EXPECT_FALSE(fs::exists(client.Root() / "data" / "Kelo"));
}

}  // namespace
