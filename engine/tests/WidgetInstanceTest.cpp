// Widget instances: the data file, first-launch centring, the attribute section and the data calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/EnginePaths.h"
#include "engine/WidgetInstance.h"
#include "engine/tests/EngineTestSupport.h"

namespace kelo::engine_test {
namespace {

// Builds widget packages in the test's folders, launches them through ReadWidgetPackage and
// FillWidgetInstance, and checks the instance, the data file and the menu that result. State
// passes from one launch to the next through data_widget.dat: WriteWidgetData or a SetWidgetData
// call saves it, and the next Launch starts from an empty instance and reads it back. Whether that
// file can be read also decides if the package's attribute section is used. The expected places
// and sizes follow from this screen and a 200 by 100 widget.
const ScreenMetrics kScreen{1280, 1024, 4, 4, 19};

class WidgetInstanceTest : public EngineTest {
protected:
    // Reads the package as the engine does and fills an instance from it.
    WidgetInstance Launch(const std::string& packagePath) {
        // The package has to be read first, since the instance is filled from the info it yields.
        // The instance starts with defaults, so saved values found in it later came from the disk.
        WidgetInfo info;
        EXPECT_EQ(ReadWidgetPackage(info, packagePath), 0);
        WidgetInstance instance;
        FillWidgetInstance(info, instance, packagePath, kScreen);
        return instance;
    }
    // This is the path while nobody is signed in; with a user the file lies under usr and the
    // user's name.
    std::string DataPath(const std::string& id) { return m_install + "widgets/" + id + "/data_widget.dat"; }
};

// Item b lacks a function and property q has nothing but a name. Both are dropped on reading, but
// b still uses up a command id.
const char kAttributes[] =
    "<attribute><menu>"
    "<item name='a' type='normal' state='normal' text='A' function='fa'/>"
    "<item name='b' type='normal' state='normal' text='B'/>"
    "<item name='c' type='check' state='checked' text='C' function='fc'/>"
    "</menu><property><item name='p' type='checkbox' value='checked' text='P'/><item name='q'/></property>"
    "<setup type='2' file='setup.html'/></attribute>";

TEST_F(WidgetInstanceTest, FirstLaunchIsCentredAndReadsNoAttributes) {
    WidgetInstance instance = Launch(MakeFlashPackage("w1", kAttributes));
    // x = (1280 - 8 - 200) / 2, y = (1024 - 100 - 19 - 4) / 2
    EXPECT_EQ(instance.rectangle, (RECT{536, 450, 536 + 208, 450 + 123}));
    EXPECT_GT(instance.time, 0);
    EXPECT_EQ(instance.filled, 1);
    // The package does carry a menu and properties, but without a data file they are not read. For
    // the same reason the settings page is still the package itself.
    EXPECT_TRUE(instance.menuItems.empty());
    EXPECT_TRUE(instance.properties.empty());
    EXPECT_EQ(instance.settingsPagePath, m_install + "widgets/w1.fenwo");
    EXPECT_EQ(instance.info.pictures[kPictureThumbNormal], m_install + "widgets/w1/thumb_normal.png");
    EXPECT_EQ(instance.info.unpackFolder, m_root + "tmp/w1/");
}

TEST_F(WidgetInstanceTest, DataFileRoundTripAndAttributesOnTheNextLaunch) {
    std::string package = MakeFlashPackage("w1", kAttributes);
    WidgetInstance first = Launch(package);
    // Moved by the user: the window's size, frame allowances included, with a new place.
    first.rectangle = {10, 20, 10 + 208, 20 + 123};
    first.topmost = 1;
    first.alpha = 128;
    // The text holds the mark that ends a CDATA section, an ampersand, and spaces and a newline at
    // its ends. It has to come back unchanged, although the file puts indentation around the
    // section.
    first.data = "  <x> & ]]> and ]]]]> \n";
    EXPECT_EQ(WriteWidgetData(first), 1);

    // The data file now exists, so this launch reads the attribute section as well as the saved
    // values.
    WidgetInstance second = Launch(package);
    EXPECT_EQ(second.rectangle, first.rectangle);
    EXPECT_EQ(second.time, first.time);
    EXPECT_EQ(second.topmost, 1);
    EXPECT_EQ(second.alpha, 128);
    EXPECT_EQ(second.data, first.data);

    // The second item lacks its function: ids 45000 and 45002.
    ASSERT_EQ(second.menuItems.size(), 2u);
    // An id is 45000 plus the item's place in the attribute section, counting dropped items: c is
    // third and gets 45002.
    EXPECT_EQ(second.menuItems[0].commandId, 45000);
    EXPECT_EQ(second.menuItems[1].commandId, 45002);
    EXPECT_EQ(second.menuItems[1].type, "check");
    ASSERT_EQ(second.properties.size(), 1u);
    EXPECT_EQ(second.properties[0].name, "p");
    EXPECT_EQ(second.settingsPageType, 2);
    // The setup file's name is resolved inside the folder the package was unpacked to.
    EXPECT_EQ(second.settingsPagePath, m_root + "tmp/w1/setup.html");
}

TEST_F(WidgetInstanceTest, TheCentredRectangleSavedAtCloseIsTheOneRestored) {
    std::string package = MakeFlashPackage("w1");
    WidgetInstance first = Launch(package);
    EXPECT_EQ(WriteWidgetData(first), 1);
    // Each round loads the rectangle and saves it again, so a small error would add up. If the
    // frame allowances were added to the saved size, the window would grow by 8 and 23 pixels at
    // every launch.
    for (int launch = 2; launch <= 3; ++launch) {
        WidgetInstance next = Launch(package);
        EXPECT_EQ(next.rectangle, first.rectangle) << "launch " << launch;
        WriteWidgetData(next);
    }
}

TEST_F(WidgetInstanceTest, OnlyTheNamedProgramInsideTheUnpackedFolderIsMadeRunnable) {
    std::string folder = m_root + "tmp/p/";
    std::string outside = m_root + "outside.sh";
    WriteFile(folder + "run.sh", "#!/bin/sh\n");
    WriteFile(outside, "#!/bin/sh\n");
    std::filesystem::create_directories(folder + "dir");
    // The link lies inside the folder but leads out of it, so comparing the path's beginning would
    // not be enough to refuse it.
    ASSERT_EQ(symlink(outside.c_str(), (folder + "link.sh").c_str()), 0);
    struct Case {
        int kind;
        std::string target;
        bool runnable;
    } cases[] = {
        {kWidgetKindExe, folder + "run.sh", true},
        {3, folder + "run.sh", true},
        {kWidgetKindHtml, folder + "run.sh", false},  // not a program widget
        {kWidgetKindExe, folder + "link.sh", false},  // a link out of the folder
        {kWidgetKindExe, folder + "dir/../../outside.sh", false},
        {kWidgetKindExe, outside, false},
        {kWidgetKindExe, folder + "dir", false},
        {kWidgetKindExe, folder + "missing", false},
        {kWidgetKindExe, "http://127.0.0.1/tool", false},
    };
    for (const Case& c : cases) {
        // The mode is reset for each case, because a case that succeeds leaves the file runnable
        // for the next one.
        chmod((folder + "run.sh").c_str(), 0600);
        WidgetInfo info;
        info.kind = c.kind;
        info.unpackFolder = folder;
        info.startTarget = c.target;
        EXPECT_EQ(MakeProgramRunnable(info), c.runnable) << c.kind << " " << c.target;
        // Checks the file itself and not just the returned value. In the cases that name another
        // target, run.sh must stay as it was.
        EXPECT_EQ(access((folder + "run.sh").c_str(), X_OK) == 0, c.runnable) << c.kind << " " << c.target;
        EXPECT_NE(access(outside.c_str(), X_OK), 0) << c.target;
    }
}

TEST_F(WidgetInstanceTest, DataFileLayout) {
    WidgetInstance instance = Launch(MakeFlashPackage("w1"));
    instance.rectangle = {1, 2, 201, 102};
    // The time does not fit in 32 bits, so it has to be stored and printed as a wider number.
    instance.time = 1234567890123;
    instance.data = "d";
    WriteWidgetData(instance);
    // The file is compared byte for byte, so a change of indentation or attribute order fails
    // here. Topmost 0 is written as false, and 255 is the alpha of an instance nobody has changed.
    EXPECT_EQ(ReadFile(DataPath("w1")),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
              "<widgetdata>\n"
              "    <position left=\"1\" top=\"2\" right=\"201\" bottom=\"102\" />\n"
              "    <time>1234567890123</time>\n"
              "    <data>\n"
              "        <![CDATA[d]]>\n"
              "    </data>\n"
              "    <propertys>\n"
              "        <property name=\"topmost\" value=\"false\" />\n"
              "        <property name=\"alpha\" value=\"255\" />\n"
              "    </propertys>\n"
              "</widgetdata>\n");
}

TEST_F(WidgetInstanceTest, SavedFileValues) {
    // In the first case left 7 and top 8 are kept, while right and bottom become 7 + 208 and 8 +
    // 123. The third case shows that the root element's name is not checked. A value that is
    // missing or not understood leaves its default: centred, not topmost, alpha 255.
    struct Case {
        const char* file;
        RECT rect;
        int topmost;
        int alpha;
    } cases[] = {
        // The manifest's size with the frame allowances replaces the saved one; the place stays.
        {"<widgetdata><position left='7' top='8' right='307' bottom='9'/></widgetdata>",
         {7, 8, 7 + 208, 8 + 123},
         0,
         255},
        // Values compare exactly: TRUE is neither true nor false.
        {"<widgetdata><propertys><property name='topmost' value='TRUE'/><property name='alpha' value='9'/>"
         "</propertys></widgetdata>",
         {536, 450, 744, 573},
         0,
         9},
        {"<other><propertys><property name='topmost' value='true'/></propertys></other>",
         {536, 450, 744, 573},
         1,
         255},
        // A position lacking an edge is ignored; the window is centred rather than left without size.
        {"<widgetdata><position left='7' top='8' right='307'/></widgetdata>", {536, 450, 744, 573}, 0, 255},
    };
    std::string package = MakeFlashPackage("w1");
    for (const Case& c : cases) {
        WriteFile(DataPath("w1"), c.file);
        WidgetInstance instance = Launch(package);
        EXPECT_EQ(instance.rectangle, c.rect) << c.file;
        EXPECT_EQ(instance.topmost, c.topmost) << c.file;
        EXPECT_EQ(instance.alpha, c.alpha) << c.file;
    }
}

TEST_F(WidgetInstanceTest, UnreadableDataFileCountsAsFirstLaunch) {
    std::string package = MakeFlashPackage("w1", kAttributes);
    WriteFile(DataPath("w1"), "not xml <");
    WidgetInstance instance = Launch(package);
    EXPECT_EQ(instance.rectangle, (RECT{536, 450, 744, 573}));
    // The package has menu items, but a file that cannot be parsed counts as no file, so they are
    // not read.
    EXPECT_TRUE(instance.menuItems.empty());
}

TEST_F(WidgetInstanceTest, DataFolderFollowsTheUserAndRefusesUnsafeNames) {
    WidgetInstance instance = Launch(MakeFlashPackage("w1"));
    // The user is set after the launch, and the folder still changes: it is worked out from the
    // session at each call, not stored in the instance.
    GetUserSession()->user = "u1";
    EXPECT_EQ(GetInstanceFolder(instance), m_install + "usr/u1/widgets/w1/");
    WriteWidgetData(instance);
    EXPECT_TRUE(PathExists(m_install + "usr/u1/widgets/w1/data_widget.dat"));

    // A user name becomes one folder name, so a parent step, a slash or a line break in it is
    // refused. The folder is then empty text and reading the data gives 0.
    for (const char* user : {"..", "../x", "a/b", "a\nb"}) {
        GetUserSession()->user = user;
        EXPECT_EQ(GetInstanceFolder(instance), "") << user;
        EXPECT_EQ(ReadWidgetData(instance), 0);
    }
    // Below usr, the name with the parent step would have led to x in the install folder.
    EXPECT_FALSE(PathExists(m_install + "x"));
    EXPECT_EQ(GetWidgetDataFolder(""), "");
    EXPECT_EQ(GetUserWidgetDataFolder("", "w1"), "");
}

TEST_F(WidgetInstanceTest, MenuCalls) {
    WidgetInstance instance;
    std::string result;
    // The lambda works on the one instance and result by reference, so the calls below build on
    // each other.
    auto call = [&](const char* name, std::vector<std::string> args) {
        return HandleWidgetDataCall(instance, name, args, result);
    };
    EXPECT_EQ(call("AddMenuItem", {"<item name='a' type='normal' state='normal' text='A' function='fa'/>"}),
              1);
    // The element's own name is not checked; the attributes are what count. The three calls after
    // this one fail for a missing function, broken XML and no argument.
    EXPECT_EQ(call("AddMenuItem", {"<x name='b' type='check' state='normal' text='B' function='fb'/>"}), 1);
    EXPECT_EQ(call("AddMenuItem", {"<item name='c' type='normal' state='normal' text='C'/>"}), 0);
    EXPECT_EQ(call("AddMenuItem", {"<item"}), 0);
    EXPECT_EQ(call("AddMenuItem", {}), 0);
    ASSERT_EQ(instance.menuItems.size(), 2u);
    EXPECT_EQ(instance.menuItems[1].commandId, 45001);

    // Only the given attributes change.
    EXPECT_EQ(call("ModifyMenuItem", {"<item name='a' text='A2'/>"}), 1);
    EXPECT_EQ(instance.menuItems[0].text, "A2");
    EXPECT_EQ(instance.menuItems[0].function, "fa");
    // Items are found by name, so changing or deleting without one is refused.
    EXPECT_EQ(call("ModifyMenuItem", {"<item text='x'/>"}), 0);

    // After a delete a new item can share an id; the first with the id answers.
    EXPECT_EQ(call("DeleteMenuItem", {"<item name='a'/>"}), 1);
    EXPECT_EQ(call("DeleteMenuItem", {"<item/>"}), 0);
    EXPECT_EQ(call("AddMenuItem", {"<item name='c' type='normal' state='normal' text='C' function='fc'/>"}),
              1);
    // A new id is 45000 plus the number of items present. One item is left after the delete, so c
    // gets 45001, which b already has.
    EXPECT_EQ(instance.menuItems[1].commandId, 45001);

    std::string text = "unchanged";
    // The item with this id that comes first is b. Being a check item, it also changes its state
    // with each invocation, from normal to checked and back below.
    EXPECT_EQ(InvokeWidgetMenuItem(instance, 45001, text), 1);
    EXPECT_EQ(text, "<invoke name='fb'><arguments><name>b</name></arguments></invoke>");
    EXPECT_EQ(instance.menuItems[0].state, "checked");
    InvokeWidgetMenuItem(instance, 45001, text);
    EXPECT_EQ(instance.menuItems[0].state, "normal");
    // Names and functions are escaped: an item cannot add elements to the call.
    instance.menuItems.push_back({45007, "a</name><b>", "T", "f'x", "normal", "normal"});
    InvokeWidgetMenuItem(instance, 45007, text);
    EXPECT_EQ(text,
              "<invoke name='f&apos;x'><arguments><name>a&lt;/name&gt;&lt;b&gt;</name></arguments></invoke>");
    text = "unchanged";
    // An unknown id also returns 1; that nothing was found shows in the text being left alone.
    EXPECT_EQ(InvokeWidgetMenuItem(instance, 44999, text), 1);
    EXPECT_EQ(text, "unchanged");

    // An unknown call name returns 1 as well, so 1 does not prove that a call was handled.
    EXPECT_EQ(call("Unknown", {}), 1);
}

// A page's script call whose argument nests deeper than any menu item: refused, the engine goes on.
TEST_F(WidgetInstanceTest, MenuCallsSurviveArgumentsNestedDeep) {
    WidgetInstance instance;
    std::string result, deep;
    // This gives 200000 open elements, about 600 KB of text. A parser that recursed once per level
    // without a limit could run out of stack.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    for (const char* name : {"AddMenuItem", "ModifyMenuItem", "DeleteMenuItem"})
        EXPECT_EQ(HandleWidgetDataCall(instance, name, {deep}, result), 0) << name;
    EXPECT_TRUE(instance.menuItems.empty());
}

TEST(InsertWidgetMenuItemsTest, ItemsGoBeforeTheAnchorOnly) {
    WidgetInstance instance;
    instance.menuItems = {{45000, "a", "A", "fa", "check", "checked"},
                          {45001, "b", "B", "fb", "normal", "checked"},
                          {45002, "c", "C", "fc", "check", "normal"}};
    WidgetMenu menu = {{1, "Settings"}, {kWidgetMenuAnchor, "anchor"}, {2, "Close"}};
    // The three items keep their order and push the anchor from index 1 to 4. The anchor stays in
    // the menu.
    EXPECT_EQ(InsertWidgetMenuItems(instance, &menu), 1);
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[1].command, 45000);
    EXPECT_TRUE(menu[1].checked);
    EXPECT_FALSE(menu[2].checked);  // only check items carry the mark
    EXPECT_FALSE(menu[3].checked);
    EXPECT_EQ(menu[4].command, kWidgetMenuAnchor);

    // Without an anchor there is no place for the items, so the menu stays as it was and the
    // result is 0, as it is for a null menu.
    WidgetMenu without = {{1, "Settings"}, {2, "Close"}};
    EXPECT_EQ(InsertWidgetMenuItems(instance, &without), 0);
    EXPECT_EQ(without.size(), 2u);
    EXPECT_EQ(InsertWidgetMenuItems(instance, nullptr), 0);
}

TEST_F(WidgetInstanceTest, DataCallsWriteAtOnce) {
    WidgetInstance instance = Launch(MakeFlashPackage("w1"));
    std::string result;
    EXPECT_EQ(HandleWidgetDataCall(instance, "SetWidgetData", {}, result), 0);
    EXPECT_EQ(HandleWidgetDataCall(instance, "SetWidgetData", {"a<b]]>c"}, result), 1);
    EXPECT_EQ(HandleWidgetDataCall(instance, "GetWidgetData", {}, result), 1);
    EXPECT_EQ(result, "<string>a<b]]>c</string>");

    // No WriteWidgetData call stands between, so the new launch finds the text only because
    // SetWidgetData saved it itself.
    WidgetInstance again = Launch(m_install + "widgets/w1.fenwo");
    EXPECT_EQ(again.data, "a<b]]>c");
}

}  // namespace
}  // namespace kelo::engine_test
