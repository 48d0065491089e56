// The movie windows' rules that need no player: the request parser, the alpha rule, the movie file check,
// the served types, the language tag and host names, and the control's errors before it exists.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/FlashHostWnd.h"
#include "engine/MoviePlayer.h"
#include "engine/ShockwaveFlash.h"
#include "engine/WebViewParts.h"
#include "tests/support/OddFiles.h"
#include "tests/support/TestFiles.h"

namespace kelo::engine_test {
namespace {

using kelo::test::WriteFile;

struct ParseCase {
    const char* request;
    bool parsed;
    const char* name;
    std::vector<std::string> arguments;
};

TEST(MovieCallParser, RequestsBecomeANameAndTexts) {
    const ParseCase cases[] = {
        {"<invoke name='F' returntype='xml'><arguments><true/><false/><string>a</string><number>5</number>"
         "</arguments></invoke>",
         true,
         "F",
         {"1", "0", "a", "5"}},
        {"<invoke name=\"G\"><arguments></arguments></invoke>", true, "G", {}},
        {"<invoke name='E'><arguments><string>a &amp; b</string><null/></arguments></invoke>",
         true,
         "E",
         {"a & b", ""}},
        // Names are any text the movie wrote: dotted, with spaces, a function's source with its line ends
        // and tabs as the page writes them (character references).
        {"<invoke name=\"videojs.Flash.onReady\"><arguments><string>p1</string></arguments></invoke>",
         true,
         "videojs.Flash.onReady",
         {"p1"}},
        {"<invoke name=\"sound Manager ok\"><arguments/></invoke>", true, "sound Manager ok", {}},
        {"<invoke name=\"function(a) {&#10;&#9;return a &lt; 1 &amp;&amp; a &gt; 0;&#13;&#10;}\"><arguments/>"
         "</invoke>",
         true,
         "function(a) {\n\treturn a < 1 && a > 0;\r\n}",
         {}},
        // Without an arguments element nothing is called.
        {"<invoke name='H'></invoke>", false, "", {}},
        {"<call name='H'><arguments/></call>", false, "", {}},
        {"<invoke name='H'><arguments>", false, "", {}},
        {"", false, "", {}},
    };
    for (const ParseCase& c : cases) {
        std::string name;
        std::vector<std::string> arguments;
        EXPECT_EQ(ParseFlashCallRequest(c.request, name, arguments), c.parsed) << c.request;
        if (c.parsed) {
            EXPECT_EQ(name, c.name) << c.request;
            EXPECT_EQ(arguments, c.arguments) << c.request;
        }
    }
}

// The page's half of a movie call, run in a bare script context whose requests are recorded: the request
// it sends for a call name is read by the engine's parser as that name, whatever characters it holds.
TEST(MovieCallParser, ThePageWritesEveryCallNameSoTheEngineReadsItBack) {
    // Kept for the whole process: JavaScriptCore's end of its machine calls shared-pointer code that the
    // sanitizer build instruments in the test program, and that check takes the library's objects for bad.
    static JSCContext* const context = jsc_context_new();
    const std::string page =
        "var window=this,sent=[];function XMLHttpRequest(){}"
        "XMLHttpRequest.prototype.open=function(){};"
        "XMLHttpRequest.prototype.send=function(b){sent.push(b);this.status=200;this.responseText='R';};" +
        MovieBridgeScript();
    g_object_unref(jsc_context_evaluate(context, page.c_str(), -1));
    const std::string names[] = {
        "document.getElementById(\"ticker\").update",
        "Tom & Jerry's <b>",
        "say &quot;hi&quot; &amp; &#10;go",
        "function(a) {\n\treturn a < 1 && a > 0;\r\n}",
    };
    for (const std::string& name : names) {
        // How the player makes the function that runs ExternalInterface.call(name, "a").
        std::string call = "sent=[];window.Function(" +
                           JsStringLiteral("return (" + name + ")(...arguments);") + ")('a');sent[0]";
        JSCValue* value = jsc_context_evaluate(context, call.c_str(), -1);
        char* text = jsc_value_to_string(value);
        std::string request = text ? text : "";
        g_free(text);
        g_object_unref(value);
        std::string parsed;
        std::vector<std::string> arguments;
        EXPECT_TRUE(ParseFlashCallRequest(request, parsed, arguments)) << request;
        EXPECT_EQ(parsed, name) << request;
        EXPECT_EQ(arguments, std::vector<std::string>{"a"}) << request;
    }
}

// A host whose movie calls are recorded; no window is made.
class CallRecorder : public CFlashHostWnd {
public:
    std::vector<std::string> names;
    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>&, std::string& reply,
                        std::string&) override {
        names.push_back(name);
        reply = "<string>ignored without a call being answered</string>";
        return 1;
    }
    using CFlashHostWnd::HandleFlashCallRequest;
};

TEST(MovieCallParser, OnlyRequestsWithArgumentsReachTheWindowAndCommandsCarryTheirArgument) {
    CallRecorder host;
    host.HandleFlashCallRequest("<invoke name='NoArguments'></invoke>");
    host.HandleFlashCallRequest("<invoke name='WithArguments'><arguments/></invoke>");
    host.OnFSCommand("cmd", "arg");
    EXPECT_EQ(host.names, (std::vector<std::string>{"WithArguments", "cmd"}));
}

TEST(MovieAlpha, TheTwoRendersGiveAlphaAndThePremultipliedColour) {
    // Opaque: the same over white and black.
    EXPECT_EQ(AlphaFromRenders(0xFF123456u, 0xFF123456u), 0xFF123456u);
    // Clear: white over white, black over black.
    EXPECT_EQ(AlphaFromRenders(0xFFFFFFFFu, 0xFF000000u), 0x00000000u);
    // Half green: 127 of white shows through.
    EXPECT_EQ(AlphaFromRenders(0xFF7FFF7Fu, 0xFF008000u), 0x80008000u);
    // The fourth byte of the renders plays no part.
    EXPECT_EQ(AlphaFromRenders(0x00FFFFFFu, 0x12000000u), 0x00000000u);
}

class MovieFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder =
            (std::filesystem::temp_directory_path() / ("kelo-movie-" + std::to_string(getpid()))).string() +
            "/";
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }
    std::string m_folder;
};

std::string Header(char kind, uint32_t length) {
    std::string h = {kind, 'W', 'S', 8};
    for (int i = 0; i < 4; ++i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
    return h;
}

TEST_F(MovieFilesTest, OnlyFilesThatStartLikeAMovieAreMovies) {
    struct Case {
        const char* name;
        std::string bytes;
        bool movie;
    };
    const Case cases[] = {
        {"plain.swf", Header('F', 30) + std::string(22, '\0'), true},
        {"short.swf", Header('F', 300) + std::string(22, '\0'), false},
        {"zlib.swf", Header('C', 3000) + std::string(40, 'x'), true},
        {"lzma.swf", Header('Z', 3000) + std::string(40, 'x'), true},
        {"tiny.swf", Header('F', 12), false},
        {"noversion.swf", std::string("FWS\0", 4) + std::string(30, 'x'), false},
        {"text.swf", "This is no movie at all.\n", false},
        {"empty.swf", "", false},
    };
    for (const Case& c : cases) {
        WriteFile(m_folder + c.name, c.bytes);
        EXPECT_EQ(LooksLikeMovie(m_folder + c.name), c.movie) << c.name;
    }
    EXPECT_FALSE(LooksLikeMovie(m_folder + "missing.swf"));
    EXPECT_FALSE(LooksLikeMovie(m_folder));
}

// The movie, and every file the movie scheme serves, is opened without waiting on a FIFO or device in its
// place and within the views' bound: the engine (and the web process waiting on it) goes on.
TEST_F(MovieFilesTest, AMovieThatIsNoFileIsRefusedAtOnce) {
    std::string skipped;
    for (const kelo::test::OddFile& odd : kelo::test::OddFiles()) {
        SCOPED_TRACE(odd.kind);
        const std::string path = m_folder + odd.kind + ".swf";
        std::string why;
        bool made = kelo::test::ExpectOddFilesLeftAsTheyWere(
            odd, {path}, false,
            [&] {
                EXPECT_FALSE(LooksLikeMovie(path));
                EXPECT_LT(OpenMovieViewFile(path), 0);
            },
            why);
        if (!made) skipped += std::string(odd.kind) + ": " + why + "; ";
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(MovieFilesTest, ThePlayerFolderNeedsItsScriptAndBothWasmFiles) {
    EXPECT_FALSE(MoviePlayerPresent(m_folder));
    WriteFile(m_folder + "ruffle.js", "x");
    WriteFile(m_folder + "a.wasm", "x");
    EXPECT_FALSE(MoviePlayerPresent(m_folder));
    WriteFile(m_folder + "b.wasm", "x");
    EXPECT_TRUE(MoviePlayerPresent(m_folder));
}

TEST(MovieScheme, FilesAreServedWithTheirTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/p/core.ruffle.abc.js", "text/javascript"},
        {"/p/x.wasm", "application/wasm"},
        {"/w/main.SWF", "application/x-shockwave-flash"},
        {"/w/a.png", "image/png"},
        {"/w/data.xml", "application/xml"},
        {"/w/noextension", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(MimeTypeOfFile(path), mime) << path;
}

TEST(MovieScheme, HostNamesAreStablePerFolder) {
    std::string a = MovieHostFor("/u/unpack/a/");
    EXPECT_EQ(a, MovieHostFor("/u/unpack/a/"));
    EXPECT_NE(a, MovieHostFor("/u/unpack/b/"));
    EXPECT_EQ(a.size(), 17u);
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << a;
}

TEST(MovieScheme, ThePreferredLanguageIsARealTag) {
    const char* saved[3];
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string keep[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = std::getenv(names[i]);
        if (saved[i]) keep[i] = saved[i];
        unsetenv(names[i]);
    }
    const std::pair<const char*, const char*> cases[] = {
        {"C.UTF-8", "en-US"},    {"POSIX", "en-US"}, {"", "en-US"},    {"zh_CN.UTF-8", "zh-CN"},
        {"de_DE@euro", "de-DE"}, {"fr", "fr"},       {"x y", "en-US"},
    };
    for (const auto& [lang, tag] : cases) {
        setenv("LANG", lang, 1);
        EXPECT_EQ(PreferredLanguageTag(), tag) << lang;
    }
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_EQ(PreferredLanguageTag(), "ja-JP");
    for (int i = 0; i < 3; ++i) {
        if (saved[i])
            setenv(names[i], keep[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST(MovieControl, ACallBeforeTheControlExistsIsAnError) {
    CFlashCtrlEx control;
    EXPECT_EQ(control.CallFunction("<invoke name='f'><arguments/></invoke>"), "");
    EXPECT_THROW(control.CShockwaveflash::CallFunction("<invoke name='f'><arguments/></invoke>"),
                 FlashControlError);
    EXPECT_THROW(control.SetProperty(kDispidMovie + 1, 0), FlashControlError);
    control.SetProperty(kDispidScaleMode, 3);
    control.SetMovie("/nowhere/x.swf");
    EXPECT_EQ(control.GetMovie(), "/nowhere/x.swf");
}

}  // namespace
}  // namespace kelo::engine_test
