// What a movie view's page writes to its console does not reach the engine's output: the web process would
// write it as it comes, so a movie whose text reaches the player's messages could forge trace lines.
#include "engine/tests/gui/GuiTestSupport.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/MoviePlayer.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

// Standard output and error of this process, and of the processes it starts meanwhile, go into a file.
class OutputToFile {
public:
    OutputToFile() {
        m_path =
            (std::filesystem::temp_directory_path() / ("kelo-console-" + std::to_string(getpid()))).string();
        int file = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fflush(stdout);
        fflush(stderr);
        m_out = dup(1);
        m_err = dup(2);
        dup2(file, 1);
        dup2(file, 2);
        close(file);
    }
    ~OutputToFile() {
        Restore();
        unlink(m_path.c_str());
    }
    // What was written, the output given back.
    std::string Take() {
        Restore();
        std::ifstream in(m_path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    void Restore() {
        if (m_out < 0) return;
        fflush(stdout);
        fflush(stderr);
        dup2(m_out, 1);
        dup2(m_err, 2);
        close(m_out);
        close(m_err);
        m_out = m_err = -1;
    }
    std::string m_path;
    int m_out = -1, m_err = -1;
};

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
