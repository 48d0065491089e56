// Dialogs without a display: nothing is shown, the "no" answer comes back at once and the trace says why.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dialogs/MessageBox.h"
#include "platform/dialogs/ModalDialog.h"

namespace kelo {
namespace {

class NeverBuilt : public ModalDialog {
public:
    NeverBuilt() : ModalDialog(nullptr, nullptr) {}
    bool built = false;

protected:
    // Null from here would make DoModal answer -1, so the IDCANCEL expected below also shows that
    // DoModal returned before it got this far.
    GtkWidget* CreateDialogWindow() override {
        built = true;
        return nullptr;
    }
};

TEST(ModalDialogHeadlessTest, AnswersTheNoPathWithoutADisplayAndSaysSo) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("KELO_TRACE", "1", 1);
    // With neither variable set, gtk_init_check finds no display. The failure is not remembered,
    // so each dialog below tries again and fails the same way.
    EXPECT_FALSE(EnsureGuiDisplay());

    struct Case {
        UINT type;
        int answer;
    } cases[] = {{MB_YESNO | MB_ICONQUESTION, IDNO}, {MB_OKCANCEL, IDCANCEL}, {MB_OK | MB_ICONERROR, IDOK}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(MessageBox(nullptr, nullptr, "您确定要删除时钟组件吗？", "删除", c.type), c.answer);
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_NE(trace.find("message box \"删除\": no display"), std::string::npos) << trace;
        // The number is the answer itself: IDNO is 7, so the MB_YESNO case looks for "answered 7".
        EXPECT_NE(trace.find("answered " + std::to_string(c.answer)), std::string::npos) << trace;
    }

    NeverBuilt dialog;
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_FALSE(dialog.built);
    EXPECT_EQ(ModalDialog::Active(), nullptr);
}

}  // namespace
}  // namespace kelo
