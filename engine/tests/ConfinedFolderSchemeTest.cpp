// The confined folder scheme's rules: which request paths name a file of the folder, the types files are
// served with, and the hosts that stand for root names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/ConfinedFolderScheme.h"
#include "engine/tests/EngineTestSupport.h"

namespace kelo::engine_test {
namespace {

class ConfinedFolderSchemeTest : public EngineTest {};

TEST_F(ConfinedFolderSchemeTest, RequestPathsResolveOnlyToFilesInsideTheFolder) {
    std::string folder = m_root + "w/";
    WriteFile(folder + "index.html", "page");
    WriteFile(folder + "sub dir/a b.txt", "spaced");
    WriteFile(folder + "data.json", "{}");
    WriteFile(folder + "JS/Clock.js", "clock");  // entries as a Windows package names them
    WriteFile(folder + "Data/Sub/Info.TXT", "info");
    WriteFile(m_root + "secret.txt", "secret");
    WriteFile(m_root + "w2/other.txt", "neighbour");
    ASSERT_EQ(symlink((m_root + "secret.txt").c_str(), (folder + "out.txt").c_str()), 0);
    ASSERT_EQ(symlink((folder + "index.html").c_str(), (folder + "in.html").c_str()), 0);
    ASSERT_EQ(symlink(m_root.c_str(), (folder + "up").c_str()), 0);
    std::filesystem::create_directories(folder + "empty");
    struct Case {
        std::string path;
        std::string file;  // inside the folder; empty: refused
    } cases[] = {
        {"/index.html", "index.html"},
        {"/./index.html", "index.html"},
        {"//index.html", "index.html"},
        {"/sub%20dir/a%20b.txt", "sub dir/a b.txt"},
        {"/INDEX.HTML", "index.html"},  // each level matched without regard to case
        {"/js/clock.js", "JS/Clock.js"},
        {"/DATA/sub/info.txt", "Data/Sub/Info.TXT"},
        {"/JS\\Clock.js", "JS/Clock.js"},  // '\\' separates levels
        {"/JS%5CClock.js", "JS/Clock.js"},
        {"/data%5csub\\INFO.txt", "Data/Sub/Info.TXT"},
        {"/JS/Clock.js/", "JS/Clock.js"},
        {"/JS%5C..%5C..%5Csecret.txt", ""},  // climbs in any spelling
        {"/JS\\..\\index.html", ""},
        {"/JS/%2E%2E\\index.html", ""},
        {"/%5Cindex.html", ""},  // absolute and drive names
        {"/\\index.html", ""},
        {"/C:%5Cindex.html", ""},
        {"/c:/index.html", ""},
        {"/JS%2FClock.js", ""},      // an escaped '/' stays refused
        {"/in.html", "index.html"},  // a link that stays inside
        {"/out.txt", ""},            // a link that leads out
        {"/up/secret.txt", ""},
        {"/../secret.txt", ""},
        {"/%2e%2e/secret.txt", ""},
        {"/sub%20dir/../../secret.txt", ""},
        {"/..%2fsecret.txt", ""},  // an escaped separator
        {"/..%2Fw2/other.txt", ""},
        {"/%2fetc/passwd", ""},
        {"/index.html%00.txt", ""},
        {"/sub%5c..%5c..%5csecret.txt", ""},  // backslashes
        {"/", ""},
        {"/empty", ""},  // a folder
        {"/missing.txt", ""},
        {"index.html", ""},  // not absolute
        {"", ""},
        {"/%zz", ""},
    };
    std::string real = std::filesystem::canonical(folder).string() + "/";
    for (const Case& c : cases) {
        std::string resolved = ResolveConfinedPath(folder, c.path);
        EXPECT_EQ(resolved, c.file.empty() ? std::string() : real + c.file) << c.path;
    }
    EXPECT_EQ(ResolveConfinedPath("", "/index.html"), "");
    EXPECT_EQ(ResolveConfinedPath(m_root + "missing/", "/index.html"), "");
}

TEST(ContentTypeOfTest, ByExtension) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/w/index.html", "text/html"},
        {"/w/INDEX.HTM", "text/html"},
        {"/w/a.js", "text/javascript"},
        {"/w/a.css", "text/css"},
        {"/w/a.json", "application/json"},
        {"/w/a.xml", "application/xml"},
        {"/w/a.txt", "text/plain"},
        {"/w/a.png", "image/png"},
        {"/w/a.JPG", "image/jpeg"},
        {"/w/a.gif", "image/gif"},
        {"/w/a.svg", "image/svg+xml"},
        {"/w/a.swf", "application/x-shockwave-flash"},
        {"/w/a.mp3", "audio/mpeg"},
        {"/w/a.woff2", "font/woff2"},
        {"/w/noext", "application/octet-stream"},
        {"/w.d/noext", "application/octet-stream"},
        {"/w/a.unknown", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(ContentTypeOf(c.path), c.type) << c.path;
}

TEST(HostForRootNameTest, PlainNamesStayOthersAreSpelledOut) {
    struct Case {
        const char* name;
        const char* host;
    } cases[] = {
        {"clock", "clock"},
        {"w-2", "w-2"},
        {"Clock", "x--436c6f636b"},  // case matters in ids, not in hosts
        {"a--b", "x--612d2d62"},     // the spelled-out form cannot be taken by a plain name
        {"-a", "x--2d61"},
        {"a.b", "x--612e62"},
        {"a b", "x--612062"},
        {"\xe6\x97\xb6", "x--e697b6"},
        {"", "x--"},
    };
    for (const Case& c : cases) EXPECT_EQ(HostForRootName(c.name), c.host) << c.name;
}

}  // namespace
}  // namespace kelo::engine_test
