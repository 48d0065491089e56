// The confined folder scheme's rules: which request paths name a file of the folder, which requests a
// folder is served to, the types files are served with, and the hosts that stand for root names.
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
    WriteFile(folder + "Twin/b.txt", "lower");  // two spellings of one name
    WriteFile(folder + "Twin/B.txt", "upper");
    WriteFile(m_root + "secret.txt", "secret");
    WriteFile(m_root + "w2/other.txt", "neighbour");
    ASSERT_EQ(symlink((m_root + "secret.txt").c_str(), (folder + "out.txt").c_str()), 0);
    ASSERT_EQ(symlink((folder + "index.html").c_str(), (folder + "in.html").c_str()), 0);
    ASSERT_EQ(symlink(m_root.c_str(), (folder + "up").c_str()), 0);
    ASSERT_EQ(symlink((m_root + "w2/other.txt").c_str(), (folder + "side.txt").c_str()), 0);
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
        {"/Twin/b.txt", "Twin/b.txt"},  // the exact name before another spelling
        {"/Twin/B.txt", "Twin/B.txt"},
        {"/twin/B.TXT", "Twin/B.txt"},     // else the first spelling in byte order
        {"/JS\\Clock.js", "JS/Clock.js"},  // '\\' separates levels
        {"/JS%5CClock.js", "JS/Clock.js"},
        {"/data%5csub\\INFO.txt", "Data/Sub/Info.TXT"},
        {"/JS/Clock.js/", "JS/Clock.js"},
        {"/JS%5C..%5C..%5Csecret.txt", ""},  // climbs out in any spelling
        {"/JS\\..\\..\\secret.txt", ""},
        {"/..\\secret.txt", ""},
        {"/JS\\..\\index.html", "index.html"},  // a climb that stays inside, as an address takes it
        {"/JS/%2E%2E\\index.html", "index.html"},
        {"/Data\\Sub\\.\\..\\..\\JS\\Clock.js", "JS/Clock.js"},
        {"/sub%20dir%5C..%5C..%5Cw%5Cindex.html", ""},  // out and back in is still out
        {"/up\\..\\index.html", "index.html"},          // ".." is taken from the address, not the link
        {"/%5Cindex.html", ""},                         // absolute and drive names
        {"/\\index.html", ""},
        {"/C:%5Cindex.html", ""},
        {"/c:/index.html", ""},
        {"/JS%2FClock.js", ""},      // an escaped '/' stays refused
        {"/in.html", "index.html"},  // a link that stays inside
        {"/out.txt", ""},            // a link that leads out
        {"/up/secret.txt", ""},
        {"/side.txt", ""},  // into a sibling folder whose name begins with the folder's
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

// The '/' spelling that a sheet reached by an address written with '\\' imports itself under.
TEST(SlashSpellingTest, LevelsOfTheRequestJoinedWithSlashes) {
    struct Case {
        const char* path;
        const char* spelling;  // empty: the path holds no '\\', or is refused
    } cases[] = {
        {"/Style\\Main.css", "/Style/Main.css"},
        {"/Style%5CMain.css", "/Style/Main.css"},
        {"/Skin\\Default/Main.htm", "/Skin/Default/Main.htm"},
        {"/Skin/Default/..\\Common.css", "/Skin/Common.css"},
        {"/a\\.\\b\\\\c.css", "/a/b/c.css"},
        {"/My%20Skin\\a'b(c).css", "/My%20Skin/a%27b%28c%29.css"},  // escaped, also what would end a url()
        {"/Style\\%E6%97%B6.css", "/Style/%E6%97%B6.css"},
        {"/Style/Main.css", ""},      // nothing to take apart
        {"/Style%255CMain.css", ""},  // decoded once: a name holding "%5C"
        {"/..\\Main.css", ""},        // out of the folder
        {"/a\\..\\..\\Main.css", ""},
        {"/\\Main.css", ""},  // absolute
        {"/Style%2F\\Main.css", ""},
        {"/a\\..\\", ""},  // nothing left
        {"Style\\Main.css", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SlashSpelling(c.path), c.spelling) << c.path;
}

// Which folder a request reads: the view it comes from, the page that view shows and the origin the
// request names decide; views are only compared, so any distinct addresses stand for them.
TEST_F(ConfinedFolderSchemeTest, FolderIsServedOnlyToItsViewsPagesOfItsOrigin) {
    constexpr char kScheme[] = "kelo-test";
    int views[3];
    auto* own = reinterpret_cast<WebKitWebView*>(&views[0]);
    auto* neighbour = reinterpret_cast<WebKitWebView*>(&views[1]);  // serves clock-x
    auto* stranger = reinterpret_cast<WebKitWebView*>(&views[2]);   // serves nothing
    std::string clock = m_root + "clock/", sibling = m_root + "clock-x/";
    ServedFolder served(kScheme, "clock", clock);
    served.AllowView(own);
    ServedFolder neighbours(kScheme, "clock-x", sibling);
    neighbours.AllowView(neighbour);

    struct Case {
        const char* host;
        WebKitWebView* view;
        const char* shown;
        const char* origin;  // the request's Origin header, null: none
        std::string folder;  // empty: refused
    } cases[] = {
        {"clock", own, "kelo-test://clock/index.html", nullptr, clock},
        {"clock", own, "kelo-test://clock/", "kelo-test://clock", clock},
        {"clock-x", neighbour, "kelo-test://clock-x/a.html", nullptr, sibling},
        {"clock", stranger, "kelo-test://clock/index.html", nullptr, ""},  // not one of its views
        {"clock", neighbour, "kelo-test://clock/index.html", nullptr, ""},
        {"clock", nullptr, "kelo-test://clock/index.html", nullptr, ""},
        {"clock", own, "https://remote.example/", nullptr, ""},  // a remote page in the widget's view
        {"clock", own, "https://remote.example/", "kelo-test://clock", ""},
        {"clock", own, "kelo-test://clock-x/a.html", nullptr, ""},  // another root's page
        {"clock", own, "kelo-test://clock", nullptr, ""},
        {"clock", own, "", nullptr, ""},                                     // nothing shown yet
        {"clock", own, "kelo-test://clock/", "https://remote.example", ""},  // a remote frame's request
        {"clock", own, "kelo-test://clock/", "null", ""},
        {"clock", own, "kelo-test://clock/", "kelo-test://clock-x", ""},
        {"missing", own, "kelo-test://missing/", nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FolderServing(kScheme, c.host, c.view, c.shown, c.origin), c.folder)
            << c.host << " " << c.shown << " " << (c.origin ? c.origin : "(no origin)")
            << (c.view == own         ? " own"
                : c.view == neighbour ? " neighbour"
                                      : " other view");
    }
    EXPECT_EQ(FolderServing("kelo-other", "clock", own, "kelo-other://clock/", nullptr), "");
}

// The latest folder under a name is served while it lives; once it goes, the earlier one again, and once
// all have gone, none.
TEST_F(ConfinedFolderSchemeTest, FolderThatGoesIsNoLongerServed) {
    constexpr char kScheme[] = "kelo-test";
    int views[2];
    auto* first = reinterpret_cast<WebKitWebView*>(&views[0]);
    auto* second = reinterpret_cast<WebKitWebView*>(&views[1]);
    auto serving = [&](WebKitWebView* view) {
        return FolderServing(kScheme, "clock", view, "kelo-test://clock/index.html", nullptr);
    };
    {
        ServedFolder earlier(kScheme, "clock", m_root + "old/");
        earlier.AllowView(first);
        earlier.AllowView(second);
        {
            ServedFolder later(kScheme, "clock", m_root + "new/");
            later.AllowView(first);
            EXPECT_EQ(serving(first), m_root + "new/");
            EXPECT_EQ(serving(second), m_root + "old/");
        }
        EXPECT_EQ(serving(first), m_root + "old/");
        EXPECT_EQ(serving(second), m_root + "old/");
    }
    EXPECT_EQ(serving(first), "");
    EXPECT_EQ(serving(second), "");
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
