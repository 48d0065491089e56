// The settings and registry files with something else in their place: a FIFO, a link to /dev/zero, a
// 1 GiB sparse file, a device. Each is refused at once, told in one line, and left exactly as it was: no
// wait, no memory taken, no mode changed (a root client with KELO_SETTINGS=/dev/null made /dev/null 0600),
// nothing written over it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/BoundedFile.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/tests/TestSupport.h"
#include "tests/support/OddFiles.h"

namespace kelo {
namespace {

using Clock = std::chrono::steady_clock;

// Reading one of these takes no time: a reader that waits on a FIFO or reads /dev/zero never returns, one
// that reads the sparse file takes seconds and a gigabyte.
constexpr auto kQuickRead = std::chrono::seconds(5);
constexpr long kMemoryMarginKiB = 64 << 10;

class OddFileTest : public test::ScratchTest {
protected:
    // Runs the reads against each kind made at a path of its own; check gets the path and the kind's
    // refusal. Kinds that cannot be made here are named in skipped.
    template <typename Reads, typename Check>
    void ForEachKind(const std::string& name, bool linkRefusedAsLink, Reads reads, Check check) {
        for (const test::OddFile& odd : test::OddFiles()) {
            SCOPED_TRACE(odd.kind);
            std::string path = Path(std::string(odd.kind) + "-" + name);
            if (std::string why = test::MakeOddFile(odd.kind, path); !why.empty()) {
                skipped += std::string(odd.kind) + ": " + why + "; ";
                continue;
            }
            const std::string before = test::OddFileState(path);
            const long peakBefore = test::PeakResidentKiB();
            testing::internal::CaptureStderr();
            const auto start = Clock::now();
            reads(path);
            const auto took = Clock::now() - start;
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_LT(took, kQuickRead);
            EXPECT_LT(test::PeakResidentKiB() - peakBefore, kMemoryMarginKiB);
            EXPECT_EQ(test::LinesNaming(said, path), 1u) << said;
            const std::string reason = linkRefusedAsLink && std::string(odd.kind) == "zero link"
                                           ? "is a symbolic link"
                                           : odd.refusal;
            EXPECT_NE(said.find(path + " " + reason), std::string::npos) << said;
            EXPECT_EQ(test::OddFileState(path), before) << "the file was changed";
            check(path);
        }
    }
    void TearDown() override {
        unsetenv("KELO_SETTINGS");
        Settings::Reload();
        ScratchTest::TearDown();
    }
    std::string skipped;
};

TEST_F(OddFileTest, SettingsFileTakesTheDefaultsAndStaysAsItWas) {
    ForEachKind(
        "settings.conf", true,
        [](const std::string& path) {
            setenv("KELO_SETTINGS", path.c_str(), 1);
            Settings::Reload();
            EXPECT_EQ(Settings::GetInt("HubPort", 5000), 5000);
            EXPECT_EQ(Settings::GetSecret("EnginePeerIdentity", 16), "") << "no secret without its file";
        },
        [](const std::string&) {});
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(OddFileTest, RegistryFileIsNeitherReadNorReplaced) {
    ForEachKind(
        "registry.conf", true,
        [](const std::string& path) {
            setenv("KELO_REGISTRY", path.c_str(), 1);
            EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ), nullptr);
            EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_SET_VALUE),
                      nullptr);
            EXPECT_EQ(RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo"), nullptr);
            EXPECT_FALSE(RegistryKey::DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo"));
        },
        [](const std::string& path) {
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
