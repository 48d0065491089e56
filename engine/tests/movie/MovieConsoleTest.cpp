// What a movie view's page writes to its console does not reach the engine's output: the web process would
// write it as it comes, so a movie whose text reaches the player's messages could forge trace lines.
#include "engine/tests/gui/GuiTestSupport.h"

#include <webkit2/webkit2.h>

#include "engine/MoviePlayer.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

TEST(MovieConsoleTest, ConsoleMessagesOfAMoviePageForgeNoTraceLines) {
    ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
    setenv("KELO_TRACE", "1", 1);
    // The web process starts with the first page and writes where this process does: into the file.
    OutputToFile output;

    WebKitWebView* view = MoviePlayerContext::Get().NewView();
    ASSERT_NE(view, nullptr);
    g_object_ref_sink(view);
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(
        view,
        "<script>console.log('movie\\nengine: forged one');console.error('x\\rengine: forged two')</script>",
        "about:blank");
    bool waited = WaitFor([&] { return loaded; });
    // A round trip to the page after its script ran; then the web process ends, and with it any output
    // it still held.
    bool answered = false;
    webkit_web_view_evaluate_javascript(
        view, "1", -1, nullptr, nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &answered);
    bool roundTrip = WaitFor([&] { return answered; });
    webkit_web_view_terminate_web_process(view);
    Settle(500);
    g_object_unref(view);

    std::string written = output.Take();
    ASSERT_TRUE(waited && roundTrip) << "the page did not load";
    EXPECT_EQ(written.find("engine: forged"), std::string::npos) << written;
}

}  // namespace
}  // namespace kelo::engine_test
