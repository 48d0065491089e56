/*
 * Follows a widget package, an encrypted archive with a manifest called index.xml, through
 * reading, unpacking, scanning and rewriting. ReadWidgetPackage fills a WidgetInfo from the
 * manifest, and its two flags decide whether pictures go to widgets/<id>/ and the contents to
 * tmp/<id>/. WidgetInfoMap collects such records from a folder, and CWidgetListStore keeps its
 * package information in step with the files found there. Several tests look at what is left on
 * disk: a failed unpack or rewrite keeps the old files, and an unchanged, whole package is not
 * unpacked twice.
 */
#include "client/core/WidgetListStore.h"
#include "client/core/tests/ClientCoreTestSupport.h"
#include "platform/Registry.h"
#include "protocol/WidgetInfo.h"
#include "protocol/WidgetPackage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

namespace kelo {
namespace {

using client_test::Manifest;
using client_test::ReadFile;
using client_test::WriteFile;
namespace fs = std::filesystem;

class WidgetPackageTest : public client_test::TempFolderTest {
protected:
    // extra is taken by value because the manifest is added to it; an index.xml passed in by a
    // caller would be replaced.
    std::string Simple(const std::string& fileName, const std::string& attributes,
                       std::map<std::string, std::string> extra = {}) {
        extra["index.xml"] = Manifest(attributes);
        return MakePackage(fileName, extra);
    }
    // With both flags at 0 the package is read without being unpacked, so a test that expects a
    // start target passes unpack as 1, and one that expects pictures passes pictures as 1.
    int Read(const std::string& path, WidgetInfo& record, int pictures = 0, int unpack = 0) {
        return ReadWidgetPackage(&record, path.c_str(), pictures, unpack);
    }
};

TEST_F(WidgetPackageTest, ErrorCodes) {
    const std::string good = "ID='w1' Version='1.0' StartupFile='main.swf'";
    WriteFile(m_root + "widgets/plain.fenwo", "not an archive at all");
    std::string damaged = Simple("damaged.fenwo", good);
    // Cutting the last three bytes spoils the index but leaves the beginning of the archive, so
    // the code is kPackageNotOpened and not kPackageNotXZip as for plain text.
    fs::resize_file(damaged, fs::file_size(damaged) - 3);
    std::string wrongPassword = MakePackage("pw.fenwo", {{"index.xml", Manifest(good)}}, "another", 1);

    // The rows fail at successive stages: finding the file, opening it, taking out the manifest,
    // parsing it, then checking kind and id. The oversized manifest is just one byte above
    // kMaxManifestBytes. An id becomes a folder name, as in tmp/uw/, and a value in a scheme
    // command, where a bar ends the field; '../a' and 'a|b' would break one or the other and both
    // give kPackageNoId.
    const struct {
        const char* name;
        std::string path;
        int expected;
    } cases[] = {
        {"missing", m_root + "widgets/none.fenwo", kPackageMissing},
        {"not an archive", m_root + "widgets/plain.fenwo", kPackageNotXZip},
        {"damaged index", damaged, kPackageNotOpened},
        {"encrypted index, wrong password", wrongPassword, kPackageNotOpened},
        {"no manifest", MakePackage("nomanifest.fenwo", {{"main.swf", "x"}}), kPackageNoManifest},
        {"huge manifest", MakePackage("huge.fenwo", {{"index.xml", std::string(kMaxManifestBytes + 1, ' ')}}),
         kPackageNoMemory},
        {"unparsable", MakePackage("bad.fenwo", {{"index.xml", "<DQWidget ID='a'>"}}), kPackageNotParsed},
        {"other root", MakePackage("root.fenwo", {{"index.xml", "<Widget ID='a'/>"}}), kPackageNoRoot},
        {"unknown type", Simple("type.fenwo", "ID='a' Version='1.1' type='flash' StartupFile='a.swf'"),
         kPackageBadKind},
        {"unknown extension", Simple("ext.fenwo", "ID='a' Version='1.0' StartupFile='a.txt'"),
         kPackageBadKind},
        {"start file leaves the package", Simple("up.fenwo", "ID='a' Version='1.0' StartupFile='..\\x.swf'"),
         kPackageBadKind},
        {"no id, no name", Simple("noid.fenwo", "Version='1.0' StartupFile='a.swf'"), kPackageNoId},
        {"id with a separator", Simple("sep.fenwo", "ID='../a' Version='1.0' StartupFile='a.swf'"),
         kPackageNoId},
        {"id with a bar", Simple("bar.fenwo", "ID='a|b' Version='1.0' StartupFile='a.swf'"), kPackageNoId},
        {"read", Simple("good.fenwo", good), kPackageRead},
    };
    for (const auto& c : cases) {
        WidgetInfo record;
        EXPECT_EQ(Read(c.path, record), c.expected) << c.name;
    }
}

TEST_F(WidgetPackageTest, ManifestStyles) {
    // The version decides where the kind comes from. At 1.0 it is the extension of the start file,
    // trimmed and in any letter case, and type is ignored; from 1.0.1 on it is type, and the
    // extension is ignored. So a.swf with type html is kWidgetKindSwf at version 2, which counts
    // as 1.0, but kWidgetKindHtml at 1.0.1. A newer manifest without type is refused even if its
    // extension is known, and so is '.swf', which has no name before the dot.
    const struct {
        const char* attributes;
        int result;
        int kind;
    } cases[] = {
        {"Version='1.0' StartupFile=' main.SWF '", 0, kWidgetKindSwf},
        {"Version='1.0' StartupFile='Index.HTM'", 0, kWidgetKindHtml},
        {"Version='1.0' StartupFile='page.html'", 0, kWidgetKindHtml},
        {"Version='1.0' StartupFile='tool.exe'", 0, kWidgetKindExe},
        {"Version='1.0' StartupFile='.swf'", kPackageBadKind, 0},
        {"Version='1.0' StartupFile='noextension'", kPackageBadKind, 0},
        {"Version='2' type='html' StartupFile='a.swf'", 0, kWidgetKindSwf},  // one part: 1.0, old style
        {"Version='1.0.1' type='html' StartupFile='a.swf'", 0, kWidgetKindHtml},
        {"Version='1.1' type='HTML' StartupFile='a'", 0, kWidgetKindHtml},
        {"Version='1.1' type='exe' StartupFile='a'", 0, kWidgetKindExe},
        {"Version='2.0' type='swf' StartupFile='a'", 0, kWidgetKindSwf},
        {"Version='1.1' type='app' regkey='SOFTWARE\\Kelo\\None' regname='Path'", 0, kWidgetKindApp},
        {"Version='1.1' StartupFile='a.swf'", kPackageBadKind, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        WidgetInfo record;
        std::string path =
            Simple("style" + std::to_string(n++) + ".fenwo", std::string("ID='w' ") + c.attributes);
        ASSERT_EQ(Read(path, record), c.result) << c.attributes;
        // Rows that fail carry 0 as their kind, which is not compared.
        if (c.result == 0) {
            EXPECT_EQ(record.kind, c.kind) << c.attributes;
        }
    }
}

TEST_F(WidgetPackageTest, FieldsOfTheRecord) {
    std::string path = MakePackage(
        "w.fenwo",
        {{"index.xml", Manifest("Name='Clock &amp; Co' Version='1.0.0.0' PubDate='2009-01-02' "
                                "Build='77' StartupFile='Main.swf' OrigWidth='-4' OrigHeight='120' "
                                "RunEnvironment='3'",
                                "<description>Shows the time &lt;now&gt;</description>")}});
    WidgetInfo record;
    ASSERT_EQ(Read(path, record), 0);
    EXPECT_EQ(record.id, "Clock & Co");  // no ID: the name serves
    EXPECT_EQ(record.name, "Clock & Co");
    EXPECT_EQ(record.version, "1.0.0.0");
    EXPECT_EQ(record.pubDate, "2009-01-02");
    EXPECT_EQ(record.build, "77");
    // A negative size is read as 0, while the height of 120 passes unchanged.
    EXPECT_EQ(record.width, 0);
    EXPECT_EQ(record.height, 120);
    EXPECT_EQ(record.runEnvironment, 3);
    EXPECT_EQ(record.description, "Shows the time <now>");
    // An exact comparison, so a picture flag set without any picture being asked for would show
    // here.
    EXPECT_EQ(record.flags, kWidgetFlagManifestRead);
    EXPECT_EQ(record.packagePath, path);
    EXPECT_EQ(record.startTarget, "");  // not unpacked
    EXPECT_EQ(record.unpackFolder, "");
}

TEST_F(WidgetPackageTest, ApplicationWidgetTakesItsPathFromTheRegistry) {
    std::unique_ptr<RegistryKey> key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Tool");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetString("Path", "/opt/tool/bin/tool"));
    // For this kind the start target is the registry value that regkey and regname point to; the
    // StartupFile given here has no effect.
    std::string path = Simple("app.fenwo",
                              "ID='app' Version='1.1' type='app' StartupFile='ignored.swf' "
                              "regkey='SOFTWARE\\Vendor\\Tool' regname='Path'");
    WidgetInfo record;
    ASSERT_EQ(Read(path, record, 0, 1), 0);
    EXPECT_EQ(record.kind, kWidgetKindApp);
    EXPECT_EQ(record.regKey, "SOFTWARE\\Vendor\\Tool");
    EXPECT_EQ(record.regName, "Path");
    EXPECT_EQ(record.startTarget, "/opt/tool/bin/tool");

    std::string missing = Simple("app2.fenwo",
                                 "ID='app2' Version='1.1' type='APP' regkey='SOFTWARE\\None' "
                                 "regname='Path'");
    // A missing registry key does not fail the read. The record is used a second time, so the
    // empty target also proves that the path of the first package was cleared.
    ASSERT_EQ(Read(missing, record, 0, 1), 0);
    EXPECT_EQ(record.startTarget, "");
}

TEST_F(WidgetPackageTest, PicturesAndTheirFlags) {
    // Archive names are matched in any letter case, but the file on disk gets the fixed spelling:
    // THUMB.PNG is written as Thumb.png.
    std::string path = Simple("p.fenwo", "ID='pw' Version='1.0' StartupFile='a.swf'",
                              {{"THUMB.PNG", "t"}, {"thumb_press.png", "p"}, {"thumb_runing.png", "r"}});
    WidgetInfo record;
    record.pictures[kPictureThumbOn] = "stale";
    ASSERT_EQ(Read(path, record, 1, 0), 0);
    // One bit for each of the three pictures found, on top of the manifest bit; a picture the
    // package lacks sets none.
    EXPECT_EQ(record.flags, kWidgetFlagManifestRead | 0x20 | 0x400 | 0x1000);
    std::string folder = m_root + "widgets/pw/";
    EXPECT_EQ(record.pictures[kPictureThumb], folder + "Thumb.png");
    EXPECT_EQ(ReadFile(folder + "Thumb.png"), "t");
    EXPECT_EQ(record.pictures[kPictureThumbPress], folder + "thumb_press.png");
    EXPECT_EQ(record.pictures[kPictureThumbMouseOver], "");
    EXPECT_EQ(record.pictures[kPictureThumbOn], "");  // absent: emptied

    // A file standing where the picture folder should be.
    fs::remove_all(folder);
    WriteFile(m_root + "widgets/pw", "file");
    EXPECT_EQ(Read(path, record, 1, 0), kPackagePictureFolder);
    // A picture folder others may change (the widget's data file may lie there too) is not written to.
    fs::remove(m_root + "widgets/pw");
    fs::create_directories(folder);
    // These permissions would let the write succeed, so the refusal has to come from a check of
    // the folder's mode and not from the file system.
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(Read(path, record, 1, 0), kPackagePictureFolder);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(WidgetPackageTest, UnpackingAndStartTargets) {
    // The backslash becomes a folder level on disk. The manifest says Main.SWF and the archive
    // Main.swf; the start target takes the archive's spelling, because that is the name of the
    // unpacked file.
    std::string path = Simple("u.fenwo", "ID='uw' Version='1.0' StartupFile='Sub\\Main.SWF'",
                              {{"Sub\\Main.swf", "movie"}, {"other.txt", "o"}});
    WidgetInfo record;
    ASSERT_EQ(Read(path, record, 0, 1), 0);
    EXPECT_EQ(record.unpackFolder, m_root + "tmp/uw/");
    // Found whatever the case of the archive's names.
    EXPECT_EQ(record.startTarget, m_root + "tmp/uw/Sub/Main.swf");
    EXPECT_EQ(ReadFile(record.startTarget), "movie");
    // A query goes along with the file it follows, which is found as any other.
    std::string query = Simple(
        "q.fenwo", "ID='qw' Version='1.1' type='html' StartupFile='Skin\\Default\\Main.htm?from={uid}'",
        {{"Skin\\Default\\Main.HTM", "page"}});
    // The part from the question mark on is set aside for the search and put back as it was, with
    // {uid} still unfilled.
    ASSERT_EQ(Read(query, record, 0, 1), 0);
    EXPECT_EQ(record.startTarget, m_root + "tmp/qw/Skin/Default/Main.HTM?from={uid}");

    std::string web = Simple("web.fenwo",
                             "ID='web' Version='1.1' type='html' srcfrom='WEB' "
                             "StartupFile=' http://127.0.0.1/Page '");
    // With srcfrom set to WEB the start target is an address and not a file: the package holds no
    // such file and the read still succeeds. The blanks are trimmed and Page becomes page.
    ASSERT_EQ(Read(web, record, 0, 1), 0);
    EXPECT_EQ(record.startTarget, "http://127.0.0.1/page");
}

TEST_F(WidgetPackageTest, FreeSpaceBoundaryAndUnpackFailure) {
    std::string path = Simple("f.fenwo", "ID='fw' Version='1.0' StartupFile='a.swf'", {{"a.swf", "x"}});
    WidgetInfo record;
    // One byte short of 10 MiB (10 * 1024 * 1024 = 10485760). The bound is inclusive: exactly that
    // much is enough.
    m_freeBytes = 10485759;
    EXPECT_EQ(Read(path, record, 0, 1), kPackageLowSpace);
    EXPECT_EQ(Read(path, record, 0, 0), 0);  // only unpacking needs the room
    m_freeBytes = 10485760;
    EXPECT_EQ(Read(path, record, 0, 1), 0);

    // The folder has to go before a plain file can take its name. This also forces an unpack,
    // which then cannot put its folder in place.
    fs::remove_all(m_root + "tmp/fw");
    WriteFile(m_root + "tmp/fw", "in the way");
    EXPECT_EQ(Read(path, record, 0, 1), kPackageUnpackFailed);
}

TEST_F(WidgetPackageTest, ScanFillAndRemove) {
    // The extension counts in any letter case, so b.FENWO is taken and d.zip is not. The junk file
    // and the folder named like a package are passed over without failing the scan, which still
    // gives 1.
    Simple("a.fenwo", "ID='same' Name='first' Version='1.0' StartupFile='a.swf'");
    Simple("b.FENWO", "ID='same' Name='second' Version='1.0' StartupFile='a.swf'");
    Simple("c.fenwo", "ID='c' Version='1.0' StartupFile='a.swf'");
    Simple("d.zip", "ID='d' Version='1.0' StartupFile='a.swf'");
    WriteFile(m_root + "widgets/broken.fenwo", "junk");
    fs::create_directories(m_root + "widgets/dir.fenwo");

    WidgetInfoMap map;
    EXPECT_EQ(ScanWidgetPackages("", &map, 0, 0), 0);
    EXPECT_EQ(ScanWidgetPackages(m_root + "nothere", &map, 0, 0), 0);
    EXPECT_EQ(map.Fill(m_root + "widgets", 0, 0), 1);
    std::vector<std::string> ids;
    map.CollectIds(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "same"}));
    // std::filesystem lists a folder in no fixed order, so for b.FENWO to win every time the scan
    // needs an order of its own.
    EXPECT_EQ(FindWidgetInfo(&map, "same")->name, "second");  // found last wins

    // Insert writes into the record already held for an id, so a pointer obtained from
    // FindWidgetInfo stays usable and shows the new values.
    WidgetInfo* kept = FindWidgetInfo(&map, "c");
    WidgetInfo copy;
    EXPECT_EQ(map.CopyInfo("c", &copy), 1);
    copy.name = "renamed";
    map.Insert(copy);
    EXPECT_EQ(FindWidgetInfo(&map, "c"), kept);  // replaced in place
    EXPECT_EQ(kept->name, "renamed");
    EXPECT_EQ(map.CopyInfo("x", &copy), 0);
    EXPECT_EQ(FindWidgetInfo(&map, ""), nullptr);

    // The filtered fill leaves just the ids asked for: "same" was in the map and is gone
    // afterwards.
    EXPECT_EQ(map.FillFiltered(m_root + "widgets/", {"c"}, 0, 0), 1);
    EXPECT_EQ(map.Size(), 1u);

    map.Fill(m_root + "widgets/", 0, 0);
    WidgetInfo elsewhere;
    elsewhere.id = "z";
    elsewhere.packagePath = m_root + "widgets/sub/z.fenwo";
    map.Insert(elsewhere);
    EXPECT_EQ(map.RemoveByFolder(""), 0);
    // Just the packages directly in the folder go: z lies in widgets/sub/ and stays. The result is
    // a flag, 1 although two records are removed, and the folder may be given with or without its
    // trailing slash.
    EXPECT_EQ(map.RemoveByFolder(m_root + "widgets"), 1);
    EXPECT_EQ(map.Size(), 1u);
    map.Fill(m_root + "widgets/", 0, 0);
    map.Insert(elsewhere);
    EXPECT_EQ(map.RemoveByFolder(m_root + "widgets/"), 1);
    ASSERT_EQ(map.Size(), 1u);
    EXPECT_NE(FindWidgetInfo(&map, "z"), nullptr);
    EXPECT_EQ(map.Remove(""), 0);
    EXPECT_EQ(map.Remove("z"), 1);
    EXPECT_EQ(map.Size(), 0u);
}

TEST_F(WidgetPackageTest, RewriteStampsTheId) {
    // The manifest spells the attribute id in lower case, and the rewrite must still leave a
    // package that reads back under the new id.
    std::string path = MakePackage(
        "r.fenwo", {{"index.xml", Manifest("id='old' Name='N' Version='1.0' StartupFile='Main.swf'",
                                           "<description>  two  spaces  </description>")},
                    {"Main.swf", "movie"},
                    {"thumb.png", "t"}});
    EXPECT_EQ(WriteWidgetPackage(path, "new-id"), 1);
    WidgetInfo record;
    ASSERT_EQ(Read(path, record, 1, 1), 0);
    EXPECT_EQ(record.id, "new-id");
    // The manifest is parsed and written out again, and the runs of blanks in its text must
    // survive both.
    EXPECT_EQ(record.description, "  two  spaces  ");
    EXPECT_EQ(ReadFile(record.startTarget), "movie");
    EXPECT_EQ(ReadFile(record.pictures[kPictureThumb]), "t");
    // A second rewrite starts from an emptied work folder and still gives a whole package.
    WriteFile(m_root + "tmp/again/stray.txt", "stray");
    EXPECT_EQ(WriteWidgetPackage(path, "again"), 1);
    CXZipReader reader;
    reader.SetPassword(GetPackagePassword().c_str());
    ASSERT_EQ(reader.Open(path), 1);
    EXPECT_EQ(reader.FindItem("stray.txt"), nullptr);
    // The archive holds index.xml, Main.swf and thumb.png; a stray file packed by mistake would
    // make four.
    EXPECT_EQ(reader.GetCount(), 3u);
}

// A rewrite works in a folder of its own: the unpacked folder of a widget that runs stays as it is, and
// the names inside the package keep their spelling, which the widget's pages rely on.
TEST_F(WidgetPackageTest, RewriteLeavesTheUnpackedFolderAndTheNames) {
    std::string path =
        MakePackage("clock.fenwo",
                    {{"index.xml", Manifest("ID='clock' Version='1.1' type='html' StartupFile='Index.html'")},
                     {"Index.html", "<script src='JS/Clock.js'></script>"},
                     {"JS\\Clock.js", "tick"}});
    WidgetInfo record;
    ASSERT_EQ(Read(path, record, 0, 1), 0);
    const std::string unpacked = m_root + "tmp/clock/";
    // This file is not in the package. Had the rewrite worked in tmp/clock/, the file would be
    // lost or packed; the name list further down shows it was not packed.
    WriteFile(unpacked + "state.dat", "the running widget's");  // what the engine keeps there

    ASSERT_EQ(WriteWidgetPackage(path, "clock"), 1);
    EXPECT_EQ(ReadFile(unpacked + "state.dat"), "the running widget's");
    EXPECT_EQ(ReadFile(unpacked + "JS/Clock.js"), "tick");
    std::vector<std::string> temporary;
    for (const auto& entry : fs::directory_iterator(m_root + "tmp"))
        temporary.push_back(entry.path().string());
    EXPECT_EQ(temporary, std::vector<std::string>{m_root + "tmp/clock"});  // no work folder left

    CXZipReader reader;
    reader.SetPassword(GetPackagePassword().c_str());
    ASSERT_EQ(reader.Open(path), 1);
    std::set<std::string> names;
    for (const auto& item : reader.Items()) names.insert(item->m_name);
    // The stored name keeps its backslash, while the same file on disk is JS/Clock.js.
    EXPECT_EQ(names, (std::set<std::string>{"Index.html", "JS\\Clock.js", "index.xml"}));
    reader.Close();

    // A new unpack replaces the folder as a whole: the old files go, the page finds its script.
    fs::remove_all(unpacked);
    ASSERT_EQ(Read(path, record, 0, 1), 0);
    EXPECT_EQ(record.startTarget, unpacked + "Index.html");
    EXPECT_EQ(ReadFile(unpacked + "JS/Clock.js"), "tick");
}

TEST_F(WidgetPackageTest, UnpackPutsAWholeFolderInPlaceOrNothing) {
    const std::string v1 =
        Simple("w.fenwo", "ID='w' Version='1.0' StartupFile='a.swf'", {{"a.swf", "one"}, {"old.txt", "old"}});
    WidgetInfo record;
    ASSERT_EQ(Read(v1, record, 0, 1), 0);
    // Same path and same version as the first package, so it is the changed size that makes the
    // next read unpack it.
    const std::string v2 = Simple("w.fenwo", "ID='w' Name='second' Version='1.0' StartupFile='a.swf'",
                                  {{"a.swf", std::string(200000, 't')}, {"new.txt", "new"}});
    {
        // a.swf needs 200000 bytes, twice the limit, so the unpack breaks off in the middle of a
        // file. The block ends the limit before the later steps, which need the room.
        test::FileSizeLimit full(100000);  // the disk fills up during the unpack
        EXPECT_EQ(Read(v2, record, 0, 1), kPackageUnpackFailed);
    }
    // The old files as they were, and nothing half written anywhere in the temporary folder.
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(m_root + "tmp"))
        entries.push_back(entry.path().string().substr(m_root.size()));
    std::sort(entries.begin(), entries.end());
    // .kelo-unpacked is the stamp that records which package the folder came from. It is still the
    // one of the first package, as are old.txt and the short a.swf.
    EXPECT_EQ(entries, (std::vector<std::string>{"tmp/w", "tmp/w/.kelo-unpacked", "tmp/w/a.swf",
                                                 "tmp/w/index.xml", "tmp/w/old.txt"}));
    EXPECT_EQ(ReadFile(m_root + "tmp/w/a.swf"), "one");

    // The failed attempt does not count as an unpack: the stamp still describes the first package,
    // so this read sees a change and unpacks the second.
    ASSERT_EQ(Read(v2, record, 0, 1), 0);
    EXPECT_FALSE(fs::exists(m_root + "tmp/w/old.txt"));
    EXPECT_EQ(ReadFile(m_root + "tmp/w/new.txt"), "new");
    // The one entry is tmp/w; neither the folder it replaced nor a work folder is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root + "tmp"), fs::directory_iterator()), 1);

    // A rewrite that runs out of room leaves nothing either.
    {
        test::FileSizeLimit full(100000);
        EXPECT_EQ(WriteWidgetPackage(v2, "w"), 0);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root + "tmp"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root + "widgets"), fs::directory_iterator()), 1);
}

// A package is unpacked again only when it changed since its last unpack (another version or size), or
// when its folder is not whole any more; its pictures are taken again only with it.
TEST_F(WidgetPackageTest, OnlyWhatChangedIsUnpackedAgain) {
    const std::string attributes = "ID='w' Version='1.0' StartupFile='a.swf'";
    const std::string folder = m_root + "tmp/w/";
    const std::string picture = m_root + "widgets/w/Thumb.png";
    // Any difference in the version counts, not just a higher one, which is why the second row
    // goes down to 0.9. That text is as long as 1.0, so the size of the package alone need not
    // give the change away.
    const struct {
        const char* name;
        std::function<void()> change;  // after the first read, before the second
        bool unpackedAgain;
    } cases[] = {
        {"nothing changed", [] {}, false},
        {"another version",
         [&] {
             Simple("w.fenwo", "ID='w' Version='0.9' StartupFile='a.swf'",
                    {{"a.swf", "one"}, {"Thumb.png", "pict"}});
         },
         true},
        {"another size",
         [&] {
             Simple("w.fenwo", attributes, {{"a.swf", "one, longer"}, {"Thumb.png", "pict"}});
         },
         true},
        {"a file left empty", [&] { fs::resize_file(folder + "a.swf", 0); }, true},
        {"a file gone", [&] { fs::remove(folder + "index.xml"); }, true},
        {"no stamp", [&] { fs::remove(folder + ".kelo-unpacked"); }, true},
    };
    for (const auto& c : cases) {
        // Both folders are emptied for each row; a stamp or mark left by the row before would
        // change what the first read does.
        fs::remove_all(m_root + "tmp");
        fs::remove_all(m_root + "widgets");
        fs::create_directories(m_root + "tmp");
        fs::create_directories(m_root + "widgets");
        const std::string path = Simple("w.fenwo", attributes, {{"a.swf", "one"}, {"Thumb.png", "pict"}});
        WidgetInfo record;
        ASSERT_EQ(Read(path, record, 1, 1), 0) << c.name;
        // Marks that a new unpack (a fresh folder) and a new extraction (a new file) would not keep.
        WriteFile(folder + "mark.txt", "mark");
        // The same four letters in upper case keep the file size, so the content shows whether the
        // picture was extracted again.
        WriteFile(picture, "PICT");
        c.change();
        WidgetInfo again;
        ASSERT_EQ(Read(path, again, 1, 1), 0) << c.name;
        EXPECT_EQ(fs::exists(folder + "mark.txt"), !c.unpackedAgain) << c.name;
        EXPECT_EQ(ReadFile(picture), c.unpackedAgain ? "pict" : "PICT") << c.name;
        EXPECT_EQ(again.unpackFolder, folder) << c.name;
        EXPECT_EQ(again.startTarget, folder + "a.swf") << c.name;
        EXPECT_EQ(again.pictures[kPictureThumb], picture) << c.name;
        // The path and flag are set even when nothing was extracted in this read, so a caller
        // cannot tell from the record whether the files are new.
        EXPECT_TRUE(again.flags & kWidgetPictures[kPictureThumb].flag) << c.name;
    }
}

// The rewrite of a package whose id has no unpacked folder yet (a new download) leaves its work folder as
// that folder, so the read that follows has nothing to unpack.
TEST_F(WidgetPackageTest, ARewriteOfANewPackageLeavesItUnpacked) {
    const std::string path =
        Simple("n.fenwo", "ID='other' Version='1.0' StartupFile='a.swf'", {{"a.swf", "new"}});
    ASSERT_EQ(WriteWidgetPackage(path, "n"), 1);
    const std::string folder = m_root + "tmp/n/";
    EXPECT_EQ(ReadFile(folder + "a.swf"), "new");
    // The manifest on disk carries the new id as well, so the folder agrees with the rewritten
    // archive and can serve as its unpacked form.
    EXPECT_NE(ReadFile(folder + "index.xml").find("ID=\"n\""), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root + "tmp"), fs::directory_iterator()), 1);
    WriteFile(folder + "mark.txt", "mark");
    WidgetInfo record;
    ASSERT_EQ(Read(path, record, 0, 1), 0);
    EXPECT_EQ(record.id, "n");
    EXPECT_EQ(record.startTarget, folder + "a.swf");
    EXPECT_TRUE(fs::exists(folder + "mark.txt"));  // not unpacked again
}

// A scan for some ids unpacks only their packages.
TEST_F(WidgetPackageTest, AScanForSomeIdsUnpacksOnlyThose) {
    Simple("a.fenwo", "ID='a' Version='1.0' StartupFile='a.swf'", {{"a.swf", "a"}, {"Thumb.png", "p"}});
    Simple("b.fenwo", "ID='b' Version='1.0' StartupFile='a.swf'", {{"a.swf", "b"}, {"Thumb.png", "p"}});
    WidgetInfoMap map;
    // Both flags are set, so b gets its unpacked folder and its picture folder, while a gets
    // neither although it lies in the same folder.
    ASSERT_EQ(map.FillFiltered(m_root + "widgets/", {"b"}, 1, 1), 1);
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_TRUE(fs::exists(m_root + "tmp/b/a.swf"));
    EXPECT_TRUE(fs::exists(m_root + "widgets/b/Thumb.png"));
    EXPECT_FALSE(fs::exists(m_root + "tmp/a"));
    EXPECT_FALSE(fs::exists(m_root + "widgets/a"));
}

TEST_F(WidgetPackageTest, PackagesLargerThanTheCapAreRefused) {
    const std::string path = Simple("big.fenwo", "ID='big' Version='1.0' StartupFile='a.swf'",
                                    {{"a.swf", std::string(5000, 'x')}});
    // The cap is set one byte below the size of the package, which is then refused; with the cap
    // equal to the size it is accepted. Each change of the file needs a Reload before it takes
    // effect.
    WriteFile(m_root + "settings.conf", "MaxPackageBytes=" + std::to_string(fs::file_size(path) - 1) + "\n");
    Settings::Reload();
    EXPECT_EQ(MaxPackageBytes(), fs::file_size(path) - 1);
    WidgetInfo record;
    EXPECT_EQ(Read(path, record, 0, 0), kPackageTooLarge);
    EXPECT_EQ(WriteWidgetPackage(path, "big"), 0);
    WriteFile(m_root + "settings.conf", "MaxPackageBytes=" + std::to_string(fs::file_size(path)) + "\n");
    Settings::Reload();
    EXPECT_EQ(Read(path, record, 0, 0), 0);
    EXPECT_EQ(WriteWidgetPackage(path, "big"), 1);
    // An empty settings file brings back the default of 100 MiB and keeps the small cap from
    // reaching tests that run later in the same process.
    WriteFile(m_root + "settings.conf", "");
    Settings::Reload();
    EXPECT_EQ(MaxPackageBytes(), 100u * 1024 * 1024);
}

TEST_F(WidgetPackageTest, FailedRewriteLeavesThePackage) {
    std::string path = Simple("keep.fenwo", "ID='keep' Version='1.0' StartupFile='a.swf'", {{"a.swf", "x"}});
    std::string before = ReadFile(path);
    std::string noRoot = MakePackage("noroot.fenwo", {{"index.xml", "<Other/>"}});
    std::string noRootBefore = ReadFile(noRoot);

    // Each call fails for a different reason: an id with a separator, a missing file, too little
    // space, and a manifest with another root.
    EXPECT_EQ(WriteWidgetPackage(path, "bad/id"), 0);
    EXPECT_EQ(WriteWidgetPackage(m_root + "widgets/none.fenwo", "x"), 0);
    m_freeBytes = 100;
    EXPECT_EQ(WriteWidgetPackage(path, "low"), 0);
    // The space is given back first, so that the next call fails over its manifest and not over
    // the room.
    m_freeBytes = 1ull << 40;
    EXPECT_EQ(WriteWidgetPackage(noRoot, "x"), 0);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(ReadFile(noRoot), noRootBefore);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(m_root + "widgets")) files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);  // no half-written archive left beside them
}

TEST_F(WidgetPackageTest, PackageInformationDropsMissingPackages) {
    Simple("a.fenwo", "ID='a' Version='1.0' StartupFile='a.swf'");
    Simple("b.fenwo", "ID='b' Version='1.0' StartupFile='a.swf'");
    // Two of the five items are kept. gone has no file, nover has no version, and up is refused
    // for the path in its file name even though that path leads to an existing package. b stays
    // although its manifest says 1.0 and the list 1.1: the load does not compare the two.
    WriteFile(
        m_root + "config/wget_info.xml",
        "<Widgets><item id='a' file='a.fenwo' version='1.0'/><item id='b' file='b.fenwo' version='1.1'/>"
        "<item id='gone' file='gone.fenwo' version='1.0'/><item id='up' file='../widgets/a.fenwo' "
        "version='1.0'/><item id='nover' file='a.fenwo'/></Widgets>");
    CWidgetListStore store(m_root + "config/", m_root + "widgets/");
    EXPECT_EQ(store.LoadPackageInfo(), 1);
    EXPECT_EQ(store.Packages().size(), 2u);
    fs::remove(m_root + "widgets/b.fenwo");
    // Dropping an entry is no failure: the load still gives 1, and the save then writes what is
    // left.
    EXPECT_EQ(store.LoadPackageInfo(), 1);
    store.SavePackageInfo();
    EXPECT_EQ(ReadFile(m_root + "config/wget_info.xml"),
              "<Widgets>\n    <item id=\"a\" file=\"a.fenwo\" version=\"1.0\" />\n</Widgets>\n");
    fs::remove(m_root + "config/wget_info.xml");
    // Without the file the load gives 0 and forgets the packages it held before.
    EXPECT_EQ(store.LoadPackageInfo(), 0);
    EXPECT_TRUE(store.Packages().empty());
}

TEST_F(WidgetPackageTest, SignInRebuildsRecords) {
    Simple("a.fenwo", "ID='a' Version='1.0' StartupFile='a.swf'", {{"a.swf", "x"}});
    Simple("b.fenwo", "ID='b' Version='1.0' StartupFile='a.swf'", {{"a.swf", "x"}});
    std::string user = m_root + "user/";
    CWidgetListStore store(m_root + "config/", m_root + "widgets/");
    // The versions come first because the store drops user widgets whose package it does not know.
    store.SetPackageVersion("a", "1.0");
    store.SetPackageVersion("b", "1.0");
    WidgetInfoMap map;

    // No user list was ever read: every package, and the user list from them.
    store.ReadUserLists(user);
    store.RebuildWidgetInfo(map);
    EXPECT_EQ(map.Size(), 2u);
    EXPECT_EQ(store.UserWidgets(), (std::vector<std::string>{"a", "b"}));
    // The rebuild also unpacks the packages, as the filled folder shows.
    EXPECT_FALSE(FindWidgetInfo(&map, "a")->unpackFolder.empty());

    WriteFile(user + "wget_ult.xml", "<Widgets><item id='b'/></Widgets>");
    store.ReadUserLists(user);
    store.RebuildWidgetInfo(map);
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_NE(FindWidgetInfo(&map, "b"), nullptr);

    // A user list that was read and is empty leaves the records.
    WriteFile(user + "wget_ult.xml", "<Widgets/>");
    // This read succeeds with no entries, so the record of b stays. If it were treated like a list
    // never read, the rebuild would take every package and the size would be 2.
    store.ReadUserLists(user);
    store.RebuildWidgetInfo(map);
    EXPECT_EQ(map.Size(), 1u);
}

}  // namespace
}  // namespace kelo
