// The settings and registry files with something else in their place: a FIFO, a link to /dev/zero, a
// 1 GiB sparse file, a device. Each is refused at once, told in one line, and left exactly as it was: no
// wait, no memory taken, no mode changed (a root client with KELO_SETTINGS=/dev/null made /dev/null 0600),
// nothing written over it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/BoundedFile.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/tests/TestSupport.h"
#include "tests/support/OddFiles.h"

namespace kelo {
namespace {

class OddFileTest : public test::ScratchTest {
protected:
    void TearDown() override {
        unsetenv("KELO_SETTINGS");
        Settings::Reload();
        ScratchTest::TearDown();
    }
    // Runs reads(path) against each kind made at a path of its own; kinds that cannot be made here are
    // named in skipped.
    template <typename Reads>
    void ForEachKind(const std::string& name, Reads reads) {
        for (const test::OddFile& odd : test::OddFiles()) {
            SCOPED_TRACE(odd.kind);
            std::string path = Path(std::string(odd.kind) + "-" + name), why;
            if (!test::ExpectOddFilesLeftAsTheyWere(
                    odd, {path}, true, [&] { reads(path); }, why))
                skipped += std::string(odd.kind) + ": " + why + "; ";
        }
    }
    std::string skipped;
};

TEST_F(OddFileTest, SettingsFileTakesTheDefaultsAndStaysAsItWas) {
    ForEachKind("settings.conf", [](const std::string& path) {
        setenv("KELO_SETTINGS", path.c_str(), 1);
        Settings::Reload();
        EXPECT_EQ(Settings::GetInt("HubPort", 5000), 5000);
        EXPECT_EQ(Settings::GetSecret("EnginePeerIdentity", 16), "") << "no secret without its file";
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(OddFileTest, RegistryFileIsNeitherReadNorReplaced) {
    ForEachKind("registry.conf", [](const std::string& path) {
        setenv("KELO_REGISTRY", path.c_str(), 1);
        EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ), nullptr);
        EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_SET_VALUE), nullptr);
        EXPECT_EQ(RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo"), nullptr);
        EXPECT_FALSE(RegistryKey::DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo"));
        EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << "nothing is made beside it either";
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(OddFileTest, ARefusalNamesTheFileOnceInOneLine) {
    testing::internal::CaptureStderr();
    ReportRefusedFile("widget list", Path("a\nkelofenwo: forged"), EINVAL, 0);
    ReportRefusedFile("widget list", Path("big"), EFBIG, 4096);
    ReportRefusedFile("widget list", Path("big"), EFBIG, 4096);
    ReportRefusedFile("widget list", Path("missing"), ENOENT, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelofenwo: the widget list " + Path("a\\x0Akelofenwo: forged") +
                  " is not a regular file; it is left as it is, unread\n"
                  "kelofenwo: the widget list " +
                  Path("big") + " is larger than 4096 bytes; it is left as it is, unread\n");
}

}  // namespace
}  // namespace kelo
