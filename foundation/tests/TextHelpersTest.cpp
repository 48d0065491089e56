/*
 * Checks the text helpers by running tables of inputs against exact expected results. Version
 * texts are parsed into two 32-bit halves and compared, lists are split in two ways, and a version
 * is read back from marker bytes inside a file. The tests share no state. The only files made here
 * are throwaway ones for the marker shapes, while the module test also reads a library that must
 * lie in the program's folder.
 */
#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ProgramPath.h"

using namespace kelo;

namespace {

TEST(TextHelpersTest, ParseVersionTable) {
    struct Case {
        const char* text;
        int result;
        std::uint32_t high, low;  // starting from 0xAAAA, 0xBBBB
    } cases[] = {
        {nullptr, 0, 0xAAAA, 0xBBBB},     {"", 0, 0xAAAA, 0xBBBB},
        {"7", 0, 0xAAAA, 0xBBBB},         {"7.", 0, 0xAAAA, 0xBBBB},  // nothing follows a final dot
        {"2.0", 1, 0x20000, 0},           {"2.0.1", 1, 0x20000, 0x10000},
        {"2.0.1.5", 1, 0x20000, 0x10005}, {"6.10.360.0", 1, 0x6000A, 0x1680000},
        {"1..2", 1, 0x10000, 0x20000},  // an empty piece reads 0
        {"x.3", 1, 0, 0x30000},           {"1.2.3.4.5", 1, 0xAAAA, 0xBBBB},
    };
    for (const Case& c : cases) {
        std::uint32_t high = 0xAAAA, low = 0xBBBB;
        EXPECT_EQ(ParseVersion(c.text, high, low), c.result) << (c.text ? c.text : "null");
        EXPECT_EQ(high, c.high) << (c.text ? c.text : "null");
        EXPECT_EQ(low, c.low) << (c.text ? c.text : "null");
    }
}

TEST(TextHelpersTest, CompareVersionsTable) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"2.0.1.5", "2.0.1.10", -1},
        {"2.0.1.10", "2.0.1.5", 1},
        {"1.2", "1.2.0", -1},
        {"1.2.0", "1.2.0.0", 0},
        {"1.2", "1.0.2.0", 0},
        {"0.0.0.0", "", 0},
        {"7", "0.0", 0},
        {"2.0", "1.65535", 1},
        {"3.0.0.1", "3.0.0.0", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(TextHelpersTest, SplitToListKeepsEmptyPiecesAndTrims) {
    struct Case {
        const char* text;
        std::list<std::string> pieces;
    } cases[] = {
        {"", {}}, {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {" a , b ,", {"a", "b"}}, {",", {""}},
    };
    for (const Case& c : cases) {
        // The old element shows that the list is replaced, not added to.
        std::list<std::string> list = {"stale"};
        EXPECT_EQ(SplitToList(c.text, list, ','), static_cast<int>(c.pieces.size())) << c.text;
        EXPECT_EQ(list, c.pieces) << c.text;
    }
}

TEST(TextHelpersTest, SplitStringDropsEmptyPieces) {
    EXPECT_EQ(SplitString("a||b||||c||", "||"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(SplitString("一，二，，三", "，"), (std::vector<std::string>{"一", "二", "三"}));
    EXPECT_EQ(SplitString("", ","), std::vector<std::string>{});
    // An empty separator gives the whole text back as one piece.
    EXPECT_EQ(SplitString("abc", ""), std::vector<std::string>{"abc"});
}

TEST(TextHelpersTest, ModuleFileVersionFromTheMarker) {
    EXPECT_EQ(GetModuleFileVersion(GetProgramFolder() + "libKeloPlatform.so"), "6.10.360.0");
    EXPECT_EQ(GetModuleFileVersion(GetProgramFolder() + "KeloPlatform.dll"), "6.10.360.0");
    EXPECT_EQ(GetModuleFileVersion("/bin/sh"), "0.0.0.0");
    EXPECT_EQ(GetModuleFileVersion("/nonexistent/NPPontek.dll"), "0.0.0.0");

    // Marker texts of other shapes, in files made here.
    auto dir = std::filesystem::temp_directory_path() / ("kelo-fv-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::string text;
        const char* version;
    } cases[] = {{" 2, 0, 1, 5 ", "2.0.1.5"},
                 {"1, 2, 3, 4, 5", "1.2.3.4"},
                 {"1, 2", "1.2"},
                 {"3.1.0.7", "3.1.0.7"},
                 {" ", "0.0.0.0"}};
    for (const Case& c : cases) {
        std::string path = (dir / "module.bin").string();
        std::ofstream out(path, std::ios::binary);
        // The explicit length keeps the zero byte, which a plain C string would lose.
        out << std::string("junk\0", 5)
            << "\x7f"
               "KELO-FILE-VERSION\x01"
            << c.text << std::string("\0more", 5);
        // Closing flushes the bytes to disk before the file is read back.
        out.close();
        EXPECT_EQ(GetModuleFileVersion(path), c.version) << c.text;
    }
    std::filesystem::remove_all(dir);
}

TEST(TextHelpersTest, Utf8ToAnsiIsTheIdentity) {
    std::string out = "old";
    EXPECT_EQ(Utf8ToAnsi(out, "组件 widget"), "组件 widget");
    EXPECT_EQ(Utf8ToAnsi(out, nullptr), "");
}

}  // namespace
