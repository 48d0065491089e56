/*
 * Drives CFenwoConfig against a config.xml in a private folder: defaults, loading and saving, the
 * list of name and value pairs, the auto-run entry and the hot key. The setters write the file
 * themselves, so many tests change one object, build a second over the same folder and call Load,
 * which means the compared values have been through the file. Others write the XML by hand to
 * reach states that the setters do not produce. The pair list is kept newest first, and a new
 * value is stored only while password saving is on.
 */
#include <sys/stat.h>
#include <tinyxml.h>

#include <vector>

#include "client/core/FenwoConfig.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "foundation/Cipher.h"

namespace kelo {
namespace {

using fenwo_test::ReadText;
using fenwo_test::WriteText;

class FenwoConfigTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    std::string Folder() { return m_install + "config/"; }
    std::string File() { return Folder() + "config.xml"; }
    // Creates the folder but does not call Load, so the object starts from its defaults even when
    // a config.xml exists.
    std::unique_ptr<CFenwoConfig> Make() {
        std::filesystem::create_directories(Folder());
        return std::make_unique<CFenwoConfig>(Folder());
    }
    // Keeps the list's own order, so a comparison also checks which name is the newest.
    std::vector<std::string> Names(CFenwoConfig& config) {
        std::vector<std::string> names;
        for (const auto& [name, value] : *config.GetPropertyList()) names.push_back(name);
        return names;
    }
};

// Without a file Load returns 0 and the defaults stand. Auto-run is 1 here, while a successful
// Load takes it from the autostart entry instead.
TEST_F(FenwoConfigTest, DefaultsWithoutFile) {
    auto config = Make();
    EXPECT_EQ(config->Load(), 0);
    EXPECT_EQ(config->GetTopmost(), 0);
    EXPECT_EQ(config->GetAutoHideShell(), 0);
    EXPECT_EQ(config->GetAutoRun(), 1);
    EXPECT_EQ(config->GetAutoUpdate(), 1);
    EXPECT_EQ(config->GetReserved(), 1);
    EXPECT_EQ(config->GetAutoSavePassword(), 0);
    EXPECT_EQ(config->GetAutoLogin(), 0);
    EXPECT_EQ(config->GetHotKey(), 0);
    EXPECT_TRUE(config->GetPropertyList()->empty());
}

// A save that fails is told and loses nothing: the settings stay in memory and the next save writes them.
TEST_F(FenwoConfigTest, AFailedSaveIsToldAndTheNextOneWritesEverything) {
    auto config = Make();
    std::vector<std::pair<std::string, int>> failures;
    config->SetSaveFailureHandler(
        [&](const std::string& path, int error) { failures.emplace_back(path, error); });
    // Saved before the limit applies, so a complete config.xml is already in place when the later
    // saves fail.
    config->SetAutoSavePassword(1);
    {
        // With a size limit of zero bytes each save in this block fails with EFBIG, one for
        // SetProperty and one for SetTopmost. The limit ends with the block.
        test::FileSizeLimit full(0);
        config->SetProperty("alice", "secret");
        config->SetTopmost(1);
    }
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], std::make_pair(File(), EFBIG));
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(Folder()), std::filesystem::directory_iterator()),
        1);  // config.xml, and nothing half written beside it
    // A save writes the whole state, so changing this unrelated switch also brings the pair and
    // the topmost value to disk.
    config->SetAutoHideShell(1);
    EXPECT_EQ(failures.size(), 2u);
    auto reloaded = Make();
    ASSERT_EQ(reloaded->Load(), 1);
    EXPECT_EQ(reloaded->GetTopmost(), 1);
    std::string value;
    reloaded->GetProperty("alice", value);
    EXPECT_EQ(value, "secret");
}

TEST_F(FenwoConfigTest, BrokenOrForeignFileKeepsDefaults) {
    // One text is cut off in the middle of a tag, the other is well formed under a foreign root.
    // Both carry topmost 1, so a reader that kept part of a refused file would show it.
    for (const char* text : {"<config><topmost>1</topm", "<settings><topmost>1</topmost></settings>"}) {
        WriteText(File(), text);
        auto config = Make();
        EXPECT_EQ(config->Load(), 0) << text;
        EXPECT_EQ(config->GetTopmost(), 0) << text;
    }
}

TEST_F(FenwoConfigTest, RoundTripKeepsSwitchesAndPairs) {
    {
        auto config = Make();
        config->SetAutoSavePassword(1);
        config->SetTopmost(1);
        config->SetAutoHideShell(1);
        config->SetAutoLogin(1);
        config->SetAutoUpdate(0);
        // The value holds characters that are markup in XML and must come back unchanged.
        config->SetProperty("alice", "pass word<&>");
        config->SetProperty("bob", "x");
        config->Save();
    }
    auto config = Make();
    ASSERT_EQ(config->Load(), 1);
    EXPECT_EQ(config->GetTopmost(), 1);
    EXPECT_EQ(config->GetAutoHideShell(), 1);
    EXPECT_EQ(config->GetAutoLogin(), 1);
    EXPECT_EQ(config->GetAutoUpdate(), 0);
    EXPECT_EQ(config->GetAutoSavePassword(), 1);
    EXPECT_EQ(config->GetAutoRun(), 0);  // no auto-run entry exists
    ASSERT_EQ(config->GetPropertyList()->size(), 2u);
    // bob was set last and so stands first, and the order survives the reload.
    EXPECT_EQ(config->GetPropertyList()->at(0), std::make_pair(std::string("bob"), std::string("x")));
    std::string value;
    config->GetProperty("alice", value);
    EXPECT_EQ(value, "pass word<&>");
    // The variable still holds alice's value, so this shows that an unknown name clears the
    // output.
    config->GetProperty("carol", value);
    EXPECT_EQ(value, "");
}

TEST_F(FenwoConfigTest, FileHasRootChildrenInOrderAndEncryptedPairs) {
    {
        auto config = Make();
        config->SetAutoSavePassword(1);
        config->SetProperty("alice", "secret");
    }
    std::string text = ReadText(File());
    // Searching backwards from position 0 can match only at the very start of the text.
    EXPECT_EQ(text.rfind("<config>", 0), 0u) << "no declaration before the root";
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);

    TiXmlDocument document;
    ASSERT_TRUE(document.Parse(text.c_str()));
    std::vector<std::string> children;
    for (TiXmlElement* child = document.RootElement()->FirstChildElement(); child;
         child = child->NextSiblingElement())
        children.push_back(child->ValueStr());
    // Names, spelling and order as they stand in the file; they are part of its format, so
    // renaming an element would cut off settings already saved under the old name.
    EXPECT_EQ(children, (std::vector<std::string>{"topmost", "auto_hideshell", "auto_run", "auto_savepsd",
                                                  "auto_updata", "auto_login", "hot_key", "propertylist"}));
    TiXmlElement* property =
        document.RootElement()->FirstChildElement("propertylist")->FirstChildElement("property");
    ASSERT_NE(property, nullptr);
    std::string storedName = property->FirstChildElement("name")->GetText();
    std::string expected;
    // The comparison works because encrypting the same text twice gives the same result.
    ASSERT_EQ(EncryptConfigValue("alice", expected), 0);
    EXPECT_EQ(storedName, expected);

    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    // Only the owner may read or write the file, which holds passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FenwoConfigTest, SeventhNameLeavesFiveNewestFirst) {
    auto config = Make();
    // Each new name goes to the front, so n1 and n2 fall off the end. Password saving is off here,
    // and the names are still saved and read back.
    for (const char* name : {"n1", "n2", "n3", "n4", "n5", "n6", "n7"}) config->SetProperty(name, "v");
    EXPECT_EQ(Names(*config), (std::vector<std::string>{"n7", "n6", "n5", "n4", "n3"}));
    auto reread = Make();
    reread->Load();
    EXPECT_EQ(Names(*reread), (std::vector<std::string>{"n7", "n6", "n5", "n4", "n3"}));
}

TEST_F(FenwoConfigTest, SettingAnExistingNameMovesItToTheFront) {
    auto config = Make();
    config->SetAutoSavePassword(1);
    config->SetProperty("a", "1");
    config->SetProperty("b", "2");
    // Setting a again gives a=3, b=2: the old pair is replaced and moved, not duplicated.
    config->SetProperty("a", "3");
    ASSERT_EQ(config->GetPropertyList()->size(), 2u);
    EXPECT_EQ(config->GetPropertyList()->at(0), std::make_pair(std::string("a"), std::string("3")));
    config->RemoveProperty("a");
    EXPECT_EQ(Names(*config), std::vector<std::string>{"b"});
    config->ClearProperties();
    EXPECT_TRUE(config->GetPropertyList()->empty());
}

TEST_F(FenwoConfigTest, ValuesAreKeptOnlyWhileSavePasswordIsOn) {
    auto config = Make();
    config->SetAutoSavePassword(1);
    config->SetProperty("old", "kept");
    // Switching off affects later pairs only: the value of "old" stays, while "new" is listed
    // without its value.
    config->SetAutoSavePassword(0);
    config->SetProperty("new", "dropped");
    std::string value;
    config->GetProperty("new", value);
    EXPECT_EQ(value, "");
    config->GetProperty("old", value);
    EXPECT_EQ(value, "kept");
    // An empty name is refused, so the list still holds just "old" and "new".
    config->SetProperty("", "x");
    EXPECT_EQ(config->GetPropertyList()->size(), 2u);
}

TEST_F(FenwoConfigTest, SixtyFourByteTextsFitLongerOnesAreRefused) {
    std::string name64(64, 'n');
    // Bytes of 0xff are not valid UTF-8, so the round trip also shows that values are treated as
    // raw bytes.
    std::string value64(64, '\xff');
    {
        auto config = Make();
        config->SetAutoSavePassword(1);
        config->SetProperty(name64, value64);
        // One byte over the limit refuses the whole pair and nothing is cut to fit; in the next
        // call a valid name does not save a value that is too long.
        config->SetProperty(std::string(65, 'x'), "v");
        config->SetProperty("short", std::string(65, 'v'));
        EXPECT_EQ(config->GetPropertyList()->size(), 1u);
    }
    auto config = Make();
    config->Load();
    ASSERT_EQ(config->GetPropertyList()->size(), 1u);
    EXPECT_EQ(config->GetPropertyList()->at(0), std::make_pair(name64, value64));
    std::string text = ReadText(File());
    size_t start = text.find("<![CDATA[");
    size_t end = text.find("]]>", start);
    // The start position is that of the marker "<![CDATA[", so its 9 characters are taken off to
    // leave the length of the content.
    EXPECT_LE(end - start - 9, 192u);
}

TEST_F(FenwoConfigTest, PairsWithAnEmptyPartAreSkippedWhenLoading) {
    std::string name, value;
    EncryptConfigValue("n", name);
    EncryptConfigValue("v", value);
    // Three pairs: one with an empty value, one without a name and one complete. Only the last is
    // loaded, and the incomplete ones do not make Load fail.
    WriteText(File(),
              "<config><propertylist>"
              "<property><name><![CDATA[" +
                  name +
                  "]]></name><value></value></property>"
                  "<property><value><![CDATA[" +
                  value +
                  "]]></value></property>"
                  "<property><name><![CDATA[" +
                  name + "]]></name><value><![CDATA[" + value +
                  "]]></value></property>"
                  "</propertylist></config>");
    auto config = Make();
    ASSERT_EQ(config->Load(), 1);
    ASSERT_EQ(config->GetPropertyList()->size(), 1u);
    EXPECT_EQ(config->GetPropertyList()->at(0), std::make_pair(std::string("n"), std::string("v")));
}

TEST_F(FenwoConfigTest, AutoRunEntryFollowsTheSwitch) {
    auto config = Make();
    config->SetAutoRun(1);  // already 1: nothing happens, not even a save
    EXPECT_FALSE(std::filesystem::exists(AutostartEntry()));
    EXPECT_FALSE(std::filesystem::exists(File()));

    // A real change of the switch saves the file even though there is no entry to remove.
    config->SetAutoRun(0);
    EXPECT_FALSE(std::filesystem::exists(AutostartEntry()));
    EXPECT_TRUE(std::filesystem::exists(File()));
    config->SetAutoRun(1);
    ASSERT_TRUE(std::filesystem::exists(AutostartEntry()));
    EXPECT_NE(ReadText(AutostartEntry()).find("Exec="), std::string::npos);

    auto reread = Make();
    reread->Load();
    EXPECT_EQ(reread->GetAutoRun(), 1);
    // The entry is removed by an object that did not create it, so the switch acts on the file on
    // disk and not on something remembered in memory.
    reread->SetAutoRun(0);
    EXPECT_FALSE(std::filesystem::exists(AutostartEntry()));
}

TEST_F(FenwoConfigTest, LoadedAutoRunMirrorsTheEntry) {
    // The file claims auto-run, but no entry exists, and the entry wins. The hot key has no such
    // counterpart and is taken as stored, in decimal: 1605 is 0x645, that is 0x600 for Control and
    // Alt plus 0x45, the letter E.
    WriteText(File(), "<config><auto_run>1</auto_run><hot_key>1605</hot_key></config>");
    auto config = Make();
    ASSERT_EQ(config->Load(), 1);
    EXPECT_EQ(config->GetAutoRun(), 0);
    EXPECT_EQ(config->GetHotKey(), 1605);
}

TEST_F(FenwoConfigTest, HotKeyZeroUnregistersAndSucceeds) {
    auto config = Make();
    // Zero means no hot key, so the call succeeds even with a null window and without a display.
    EXPECT_EQ(config->RegisterHotKey(nullptr, 0), 1);
    EXPECT_EQ(config->GetHotKey(), 0);
    // With a display the grab could succeed, so the failure is checked only where it is certain.
    if (!getenv("DISPLAY")) {
        // Without a display the key cannot be grabbed: the registration fails and nothing is stored.
        EXPECT_EQ(config->RegisterHotKey(nullptr, 0x600 | 'K'), 0);
        EXPECT_EQ(config->GetHotKey(), 0);
    }
}

TEST(FenwoConfigHotKey, ModifierBitsMapToModifiers) {
    // The bits above the low byte choose the modifiers: 0x100 Shift, 0x200 Control, 0x400 Alt. For
    // example 0x600 is 0x200 plus 0x400 and gives Control and Alt; the key in the low byte adds
    // nothing, as 'K' alone yields 0.
    const std::pair<int, UINT> cases[] = {
        {'K', 0u},
        {0x100 | 'K', MOD_SHIFT},
        {0x200 | 'K', MOD_CONTROL},
        {0x400 | 'K', MOD_ALT},
        {0x600 | 'K', MOD_CONTROL | MOD_ALT},
        {0x700 | 'K', MOD_SHIFT | MOD_CONTROL | MOD_ALT},
    };
    for (const auto& [hotKey, modifiers] : cases)
        EXPECT_EQ(CFenwoConfig::HotKeyModifiers(hotKey), modifiers) << hotKey;
}

}  // namespace
}  // namespace kelo
