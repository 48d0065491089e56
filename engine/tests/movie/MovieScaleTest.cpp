// The scale mode and alignment the movie windows set on the control after creating it (no scaling, top
// left), seen with the real player on an X server with a compositing manager: a movie smaller than its
// window is drawn at its own size in the window's top-left corner, in a transparent widget window (its
// rendered picture and the screen) and in a windowed extra window (the screen).
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
// clang-format on

#include <filesystem>
#include <memory>

#include "engine/FlashChildWnd.h"
#include "engine/FlashWidgetWnd.h"
#include "engine/MoviePlayer.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

const std::string kMovies = KELO_TEST_MOVIES;

// static.swf is 300 x 200: an opaque red square at (0..100, 0..100), a half-transparent green one right
// of it, the rest clear. Scaled (to fit, to fill, stretched) or centred, its red corner moves or grows over
// the points that must stay clear.
struct LayoutPoint {
    int x, y;
    bool red;
};
const LayoutPoint kLayout[] = {
    {5, 5, true}, {95, 95, true}, {105, 105, false}, {50, 120, false}, {150, 150, false}, {250, 50, false},
};

bool Red(const Rgb& c) {
    return Near(c, Rgb{255, 0, 0}, 12);
}

uint32_t PictureArgb(cairo_surface_t* picture, int x, int y) {
    cairo_surface_flush(picture);
    const unsigned char* row = cairo_image_surface_get_data(picture) +
                               static_cast<size_t>(y) * cairo_image_surface_get_stride(picture);
    return reinterpret_cast<const uint32_t*>(row)[x];
}

class MovieScaleTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        ASSERT_TRUE(MoviePlayerPresent(MoviePlayerFolder())) << "no player in " << MoviePlayerFolder();
        m_folder = m_root + "widget/";
        std::filesystem::create_directories(m_folder);
        std::filesystem::copy_file(kMovies + "static.swf", m_folder + "static.swf");
    }
    std::string m_folder;
};

TEST_F(MovieScaleTest, AMovieSmallerThanItsWindowIsDrawnUnscaledAtTheTopLeft) {
    PaintRoot(0x0000FF);
    WidgetInstance instance;
    instance.info.id = "sc";
    instance.info.name = "Scale";
    instance.info.unpackFolder = m_folder;
    CFlashWidgetWnd w(nullptr, instance);
    // 400 x 300 for the 300 x 200 movie.
    const RECT at{20, 20, 420, 320};
    ASSERT_TRUE(w.Create(WS_POPUP, nullptr, at, WS_EX_TOOLWINDOW));
    ASSERT_TRUE(w.Reparent(0, nullptr, WS_EX_LAYERED, 0));
    ASSERT_TRUE(w.LoadContent(m_folder + "static.swf", true));

    // Transparent: the rendered picture, red where the movie is red and clear where it draws nothing, and
    // the desktop's blue through the clear parts on the screen.
    ASSERT_TRUE(WaitFor([&] {
        cairo_surface_t* picture = w.ResultPicture();
        return picture && PictureArgb(picture, 5, 5) == 0xFFFF0000u;
    })) << "no red in the top-left corner of the picture";
    for (const LayoutPoint& p : kLayout) {
        uint32_t argb = PictureArgb(w.ResultPicture(), p.x, p.y);
        EXPECT_EQ(argb, p.red ? 0xFFFF0000u : 0u) << p.x << "," << p.y;
    }
    for (const LayoutPoint& p : kLayout) {
        Rgb pixel;
        EXPECT_TRUE(WaitFor([&] {
            pixel = ScreenPixel(at.left + p.x, at.top + p.y);
            return p.red ? Red(pixel) : Near(pixel, Rgb{0, 0, 255}, 12);
        })) << p.x
            << "," << p.y << ": " << pixel.r << "," << pixel.g << "," << pixel.b;
    }

    // Windowed: an extra window of style 1 with a 340 x 260 movie area beside the widget.
    CFlashChildWnd* extra = nullptr;
    std::string id = w.OpenExtraWindow(
        "<openfilepath>static.swf</openfilepath><style>1</style><type>2</type><x>440</x><y>20</y>"
        "<cx>340</cx><cy>260</cy>");
    for (const auto& window : w.ExtraWindows()) {
        if (window->WindowId() == id) extra = window.get();
    }
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(extra->Windowed(), 1);
    RECT area;
    ASSERT_TRUE(WaitFor([&] { return XViewable(extra->GetGtkWindow()); }));
    ASSERT_TRUE(XWindowRect(extra->GetGtkWindow(), area));
    for (const LayoutPoint& p : kLayout) {
        Rgb pixel;
        EXPECT_TRUE(WaitFor([&] {
            pixel = ScreenPixel(area.left + p.x, area.top + p.y);
            return Red(pixel) == p.red;
        })) << "windowed "
            << p.x << "," << p.y << ": " << pixel.r << "," << pixel.g << "," << pixel.b;
    }
    w.Delete();
}

}  // namespace
}  // namespace kelo::engine_test
