// The client's start with something else in the place of a file it reads at start (the settings, the
// registry, config.xml, wget_info.xml): a FIFO, a link to /dev/zero, a 1 GiB sparse file, a device. The
// client starts in its usual time and memory, says in one line which file it left alone and why, and ends
// (saving what it saves at its end) without having changed it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/OddFiles.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTime.h"
#include "tests/system/ClientProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using systemtest::ClientProcess;
namespace test = kelo::test;

// A client that reads none of these files wrongly has connected its management interface within a second
// or two; one that waits on a FIFO or reads /dev/zero never does. The bound leaves room for a loaded machine.
constexpr auto kStartBound = 60s;
// Such a client stays well below this; one that read the sparse file or /dev/zero went past a gigabyte.
constexpr long kPeakBoundKiB = 256 << 10;

struct ClientFile {
    const char* name;
    bool linkAsLink;  // opened without following a link
    // Where the file lies for this client (a setting of the environment, or a file of its install).
    std::string (*place)(ClientProcess&);
};

void PrintTo(const ClientFile& file, std::ostream* out) {
    *out << file.name;
}

std::string InConfigFolder(ClientProcess& client, const char* name) {
    fs::create_directories(client.InstallFolder() / "config");
    fs::permissions(client.InstallFolder() / "config", fs::perms::owner_all);
    return (client.InstallFolder() / "config" / name).string();
}

const ClientFile kFiles[] = {
    {"settings", true,
     [](ClientProcess& client) {
         std::string path = (client.Root() / "odd-settings.conf").string();
         client.SetEnvironment("KELO_SETTINGS", path);
         return path;
     }},
    {"registry", true,
     [](ClientProcess& client) {
         std::string path = (client.Root() / "odd-registry.conf").string();
         client.SetEnvironment("KELO_REGISTRY", path);
         return path;
     }},
    {"config.xml", false, [](ClientProcess& client) { return InConfigFolder(client, "config.xml"); }},
    {"wget_info.xml", false, [](ClientProcess& client) { return InConfigFolder(client, "wget_info.xml"); }},
};

bool Connected(ClientProcess& client) {
    return test::ReadFile((client.Root() / "halvex.log").string()).find("Connect server=1") !=
           std::string::npos;
}

class OddFileSystemTest : public ::testing::TestWithParam<ClientFile> {};

TEST_P(OddFileSystemTest, TheClientStartsAndEndsLeavingTheFileAsItWas) {
    const ClientFile& file = GetParam();
    std::string skipped;
    {
        for (const test::OddFile& odd : test::OddFiles()) {
            SCOPED_TRACE(std::string(file.name) + ", " + odd.kind);
            ClientProcess client(std::string("odd-") + file.name);
            ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so"}));
            const fs::path errors = client.Root() / "client.err";
            client.SetErrorFile(errors);
            const std::string path = file.place(client);
            if (std::string why = test::MakeOddFile(odd.kind, path); !why.empty()) {
                skipped += std::string(file.name) + ", " + odd.kind + ": " + why + "; ";
                continue;
            }
            const std::string before = test::OddFileState(path);

            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(client.Start());
            const auto limit = std::min(start + kStartBound, test::TestDeadline());
            while (!Connected(client) && client.Running() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(20ms);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_TRUE(Connected(client))
                << "the client did not finish its start: " << test::ReadFile(errors.string());
            EXPECT_LT(took, kStartBound);
            EXPECT_LT(test::PeakResidentKiB(client.Pid()), kPeakBoundKiB);

            // Its end saves the settings, the lists and the registry's values as they are in memory.
            ASSERT_EQ(kill(client.Pid(), SIGTERM), 0);
            EXPECT_EQ(client.WaitExit(), std::optional<int>(0));
            const std::string said = test::ReadFile(errors.string());
            EXPECT_EQ(test::LinesNaming(said, path), 1u) << said;
            EXPECT_NE(said.find(test::OddRefusal(odd, path, file.linkAsLink)), std::string::npos) << said;
            EXPECT_EQ(test::OddFileState(path), before) << "the file was changed";
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

INSTANTIATE_TEST_SUITE_P(Files, OddFileSystemTest, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<ClientFile>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(*c) ? *c : '_';
                             return name;
                         });

}  // namespace
