// Writing and reading archives: format bytes, round trips, names, passwords, progress.
#include "foundation/XZip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <tuple>

#include "foundation/tests/XZipTestSupport.h"

namespace kelo {
namespace {

using namespace xzip_test;

// Exactly 16 characters, the size of an AES-128 key. One test passes these bytes straight to the
// key setup, so a shorter text here would make it read past the end.
constexpr char kPassword[] = "tRwQmzcvbxlpa731";

// Takes two digits at a time, so "585a" becomes the bytes of "XZ". An odd last digit is dropped,
// and a pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class XZipTest : public XZipFixture {
protected:
    // Sizes the buffer from the index before extracting, since the reader writes the file's bytes
    // to a bare pointer. Failures come back as marker texts, so a failed comparison shows whether
    // the lookup or the extraction went wrong.
    std::string Extract(CXZipReader& reader, const std::string& name) {
        XZipItem2* item = reader.FindItem(name.c_str());
        if (!item) return "<missing>";
        std::string buffer(item->m_fileSize, '\0');
        if (!reader.ExtractToMemory(name.c_str(), buffer.data())) return "<failed>";
        return buffer;
    }
};

// Fixes the format byte for byte, so a change that writer and reader share still shows up, which a
// round trip would miss. Entries lie in the order they were added with no alignment: data takes 2
// + 16 = 18 bytes, which is the index offset, and the records take (32 + 5) + (32 + 9) = 78.
TEST_F(XZipTest, GoldenBytesOfTinyArchive) {
    WriteFile(Path("src/a.txt"), "hi");
    WriteFile(Path("src/b.bin"), "xyz");
    CXZipWriter writer;
    ASSERT_EQ(writer.SetPassword(kPassword), 1);
    ASSERT_EQ(writer.AddFile(Path("src/a.txt"), "a.txt", 0), 1);
    ASSERT_EQ(writer.AddFile(Path("src/b.bin"), "Dir\\b.bin", 1), 1);
    ASSERT_EQ(writer.Write(Path("t.xzip"), 0), 1);

    const std::string expected = FromHex(
        // "XZip", version 2, archive method 0
        "585a6970"
        "02000000"
        "00000000"
        // index offset 18 (from byte 44), index length 78
        "1200000000000000"
        "4e000000"
        // bytes 24..43: zero
        "0000000000000000000000000000000000000000"
        // byte 44: "hi" stored as it is
        "6869"
        // byte 46: "xyz" zero-filled to one block, AES-128-ECB under the password's bytes
        "32e0298072cd3b34b02868a271947c9f"
        // record: method 0, size 2, offset 44, stored 2, name length 5, "a.txt"
        "00000000"
        "0200000000000000"
        "2c00000000000000"
        "0200000000000000"
        "05000000"
        "612e747874"
        // record: method 1, size 3, offset 46, stored 16, name length 9, "Dir\b.bin"
        "01000000"
        "0300000000000000"
        "2e00000000000000"
        "1000000000000000"
        "09000000"
        "4469725c622e62696e");
    EXPECT_EQ(ReadFile(Path("t.xzip")), expected);

    CXZipReader reader;
    reader.SetPassword(kPassword);
    ASSERT_EQ(reader.Open(Path("t.xzip")), 1);
    ASSERT_EQ(reader.GetCount(), 2u);
    EXPECT_EQ(Extract(reader, "a.txt"), "hi");
    // The lookup ignores case, while the index above keeps the spelling that was given.
    EXPECT_EQ(Extract(reader, "dir\\B.BIN"), "xyz");
}

TEST_F(XZipTest, EncryptedIndexIsPaddedPlainIndex) {
    // One record of 32 + 8 bytes: 40 bytes stored as 48.
    WriteFile(Path("src/f"), "data");
    // The same input is written with both archive methods, so that the two files can differ just
    // in the method field, the index length and the index bytes.
    for (int method : {0, 1}) {
        CXZipWriter writer;
        writer.SetPassword(kPassword);
        ASSERT_EQ(writer.AddFile(Path("src/f"), "abcd.txt", 0), 1);
        ASSERT_EQ(writer.Write(Path("a" + std::to_string(method)), method), 1);
    }
    std::string plain = ReadFile(Path("a0")), encrypted = ReadFile(Path("a1"));
    ASSERT_EQ(plain.size(), 44u + 4 + 40);
    ASSERT_EQ(encrypted.size(), 44u + 4 + 48);
    // Bytes 20 to 23 hold the index length, and it counts the padding: 0x30 is 48, not 40. Byte 8
    // is the low byte of the archive method.
    EXPECT_EQ(encrypted.substr(20, 4), std::string("\x30\0\0\0", 4));
    EXPECT_EQ(encrypted[8], 1);

    AesSchedule schedule;
    AesSetDecryptKey(reinterpret_cast<const unsigned char*>(kPassword), schedule);
    // The index starts at 48, after the 44 bytes in front and the 4 bytes of stored data.
    std::string index = encrypted.substr(48);
    ASSERT_EQ(AesDecryptBuffer(index.data(), index.data(), 48, schedule), 1);
    EXPECT_EQ(index, plain.substr(48) + std::string(8, '\0'));

    CXZipReader reader;
    reader.SetPassword(kPassword);
    ASSERT_EQ(reader.Open(Path("a1")), 1);
    // The 8 zero bytes of padding are fewer than the 32 of a record, so the reader must not take
    // them for a second entry.
    EXPECT_EQ(reader.GetCount(), 1u);
    EXPECT_EQ(Extract(reader, "ABCD.TXT"), "data");
}

// With no entries the writer stops after the 24-byte header and leaves out the zero bytes up to
// 44. Nothing is encrypted in that case, so the reader opens it without a password even under
// method 1.
TEST_F(XZipTest, EmptyArchiveIsTwentyFourBytes) {
    for (int method : {0, 1}) {
        SCOPED_TRACE(method);
        CXZipWriter writer;
        std::string path = Path("empty" + std::to_string(method));
        ASSERT_EQ(writer.Write(path, method), 1);
        std::string bytes = ReadFile(path);
        std::string header = "XZip";
        Le(header, 2, 4);
        Le(header, static_cast<uint32_t>(method), 4);
        // Index offset (8 bytes) and index length (4 bytes), both zero.
        header += std::string(12, '\0');
        EXPECT_EQ(bytes, header);
        CXZipReader reader;
        ASSERT_EQ(reader.Open(path), 1);
        EXPECT_EQ(reader.GetCount(), 0u);
        EXPECT_EQ(reader.ArchiveMethod(), method);
        EXPECT_EQ(reader.ExtractAll(Path("out")), 1);
    }
}

TEST_F(XZipTest, RoundTripOverSizesAndMethods) {
    // The sizes sit just below, on and just above the 16-byte cipher block and the 10240-byte
    // chunk, where errors in padding or in joining chunks would show.
    const size_t sizes[] = {0, 1, 15, 16, 17, 32, 33, 10239, 10240, 10241, 100003};
    const std::string password = "p@ss";
    for (int archiveMethod : {0, 1}) {
        CXZipWriter writer;
        writer.SetPassword(password.c_str());
        for (size_t size : sizes) {
            for (int method : {0, 1}) {
                std::string name = "m" + std::to_string(method) + "\\s" + std::to_string(size);
                std::string src = Path("src/" + std::to_string(method) + "-" + std::to_string(size));
                // The size doubles as the seed of the pattern, so the expected content can be
                // rebuilt later from the size in the index alone.
                WriteFile(src, Pattern(size, static_cast<unsigned>(size)));
                ASSERT_EQ(writer.AddFile(src, name, method), 1);
            }
        }
        std::string archive = Path("rt" + std::to_string(archiveMethod));
        ASSERT_EQ(writer.Write(archive, archiveMethod), 1);

        CXZipReader reader;
        reader.SetPassword(password.c_str());
        ASSERT_EQ(reader.Open(archive), 1);
        ASSERT_EQ(reader.GetCount(), std::size(sizes) * 2);
        uint64_t expectedOffset = 44;
        for (const auto& item : reader.Items()) {
            SCOPED_TRACE(item->m_name);
            size_t size = item->m_fileSize;
            // Rounds up to whole blocks: 17 gives 32 / 16 * 16 = 32, 16 stays 16, and an empty
            // file stores nothing.
            uint64_t stored = item->m_method == 1 ? (size + 15) / 16 * 16 : size;
            EXPECT_EQ(item->m_storedSize, stored);
            EXPECT_EQ(item->m_dataOffset, expectedOffset);  // no gaps between entries
            expectedOffset += stored;
            EXPECT_EQ(Extract(reader, item->m_name), Pattern(size, static_cast<unsigned>(size)));
            std::string out = Path("x/" + std::to_string(item->m_method) + "-" + std::to_string(size));
            CreateItemFolders(out);
            ASSERT_EQ(reader.ExtractToFile(item->m_name.c_str(), out.c_str()), 1);
            EXPECT_EQ(ReadFile(out), Pattern(size, static_cast<unsigned>(size)));
        }
        // Each archive method gets its own folder, so the second pass cannot succeed on files left
        // by the first. The backslash in an entry name becomes a folder level on disk.
        ASSERT_EQ(reader.ExtractAll(Path("all" + std::to_string(archiveMethod))), 1);
        EXPECT_EQ(ReadFile(Path("all" + std::to_string(archiveMethod) + "/m1/s33")), Pattern(33, 33));
        EXPECT_EQ(ReadFile(Path("all" + std::to_string(archiveMethod) + "/m0/s0")), "");
    }
}

TEST_F(XZipTest, UnknownEntryMethodStoresOnlyEmptyFiles) {
    WriteFile(Path("empty"), "");
    WriteFile(Path("full"), "x");
    CXZipWriter writer;
    ASSERT_EQ(writer.AddFile(Path("empty"), "e", 7), 1);
    ASSERT_EQ(writer.Write(Path("ok.xzip"), 0), 1);
    CXZipReader reader;
    ASSERT_EQ(reader.Open(Path("ok.xzip")), 1);
    char byte = 'q';
    // Nothing is stored, so extraction succeeds without touching the buffer.
    EXPECT_EQ(reader.ExtractToMemory("e", &byte), 1);
    EXPECT_EQ(byte, 'q');

    CXZipWriter refused;
    // The writer accepts the unknown method when the file is added; the refusal comes in Write,
    // which must then leave no archive.
    ASSERT_EQ(refused.AddFile(Path("full"), "f", 7), 1);
    EXPECT_EQ(refused.Write(Path("bad.xzip"), 0), 0);
    EXPECT_FALSE(Exists(Path("bad.xzip")));
}

// One writer takes all rows in turn, and the last row depends on the one before it: the name is
// refused because the same name in other case is already there.
TEST_F(XZipTest, AddFileNameRules) {
    WriteFile(Path("f"), "1");
    struct {
        std::string name;
        int result;
    } const cases[] = {
        {std::string(260, 'n'), 1},
        {std::string(261, 'n'), 0},
        {"", 0},
        {"a/b", 0},
        {"c:x", 0},
        {"a*", 0},
        {"a?", 0},
        {"<a", 0},
        {"a>", 0},
        {"a|b", 0},
        {"sub\\File.TXT", 1},
        {"SUB\\file.txt", 0},  // same name ignoring case
    };
    CXZipWriter writer;
    for (const auto& c : cases) EXPECT_EQ(writer.AddFile(Path("f"), c.name, 1), c.result) << c.name;
    EXPECT_EQ(writer.AddFile(Path("missing"), "other", 1), 0);
    EXPECT_EQ(writer.AddFile(m_dir, "folder", 1), 0);
    // Two rows were accepted, and each refers to the same one-byte file, so both the count and the
    // byte total are 2. Refused names must add to neither.
    EXPECT_EQ(writer.GetCount(), 2u);
    EXPECT_EQ(writer.TotalBytes(), 2u);
    ASSERT_NE(writer.FindItem("sub\\file.txt"), nullptr);
    EXPECT_EQ(writer.FindItem("sub\\file.txt")->m_name, "sub\\File.TXT");
    EXPECT_EQ(writer.FindItem("nothing"), nullptr);

    ASSERT_EQ(writer.Write(Path("names.xzip"), 1), 1);
    CXZipReader reader;
    ASSERT_EQ(reader.Open(Path("names.xzip")), 1);
    // The longest name survives the trip through an encrypted index and is still found in other
    // case.
    EXPECT_NE(reader.FindItem(std::string(260, 'N').c_str()), nullptr);
    EXPECT_NE(reader.FindItem("Sub\\FILE.txt"), nullptr);
}

// Pages name their files case for case: the names keep the spelling of the files.
TEST_F(XZipTest, AddFolderNamesRelativeAsSpelled) {
    WriteFile(Path("W/Index.XML"), "<x/>");
    WriteFile(Path("W/Img/Thumb.PNG"), "png");
    WriteFile(Path("W/Img/Deep/a.js"), "js");
    const std::tuple<std::string, std::string, std::vector<std::string>> cases[] = {
        {Path("W"), "", {"Img\\Deep\\a.js", "Img\\Thumb.PNG", "Index.XML"}},
        {Path("W/"), "Pre", {"Pre\\Img\\Deep\\a.js", "Pre\\Img\\Thumb.PNG", "Pre\\Index.XML"}},
        {Path("W"), "Pre\\", {"Pre\\Img\\Deep\\a.js", "Pre\\Img\\Thumb.PNG", "Pre\\Index.XML"}},
    };
    for (const auto& [folder, prefix, names] : cases) {
        // A fresh writer for each row is needed, because the second and third rows give the same
        // names and would clash in one. Their results agree because one backslash joins prefix and
        // name, whether or not the prefix ends with it.
        CXZipWriter writer;
        ASSERT_EQ(writer.AddFolder(folder, prefix, 1), 1);
        std::vector<std::string> got;
        for (const auto& item : writer.Items()) got.push_back(item->m_name);
        EXPECT_EQ(got, names) << folder << " " << prefix;
    }
    CXZipWriter writer;
    // An empty path, a missing folder and a plain file are all refused.
    EXPECT_EQ(writer.AddFolder("", "", 1), 0);
    EXPECT_EQ(writer.AddFolder(Path("none"), "", 1), 0);
    EXPECT_EQ(writer.AddFolder(Path("W/Index.XML"), "", 1), 0);
}

// The archive and what is extracted from it are the user's alone; a file that could not be written whole
// (the disk full) does not stay behind to fill the disk further.
TEST_F(XZipTest, FilesArePrivateAndNeverLeftHalfWritten) {
    // With this mask, files created in the usual way would get 0644 and folders 0755. The modes
    // 0600 and 0700 below therefore have to come from the code and not from the user's settings.
    const mode_t saved = umask(022);
    WriteFile(Path("src/big"), Pattern(100000));
    WriteFile(Path("src/small"), "small");
    CXZipWriter writer;
    writer.SetPassword(kPassword);
    ASSERT_EQ(writer.AddFile(Path("src/big"), "Dir\\Big.bin", 1), 1);
    ASSERT_EQ(writer.AddFile(Path("src/small"), "small.txt", 0), 1);
    ASSERT_EQ(writer.Write(Path("a.xzip"), 0), 1);
    EXPECT_EQ(kelo::test::ModeOf(Path("a.xzip")), 0600);

    CXZipReader reader;
    reader.SetPassword(kPassword);
    ASSERT_EQ(reader.Open(Path("a.xzip")), 1);
    ASSERT_EQ(reader.ExtractAll(Path("out")), 1);
    EXPECT_EQ(kelo::test::ModeOf(Path("out/Dir")), 0700);
    EXPECT_EQ(kelo::test::ModeOf(Path("out/Dir/Big.bin")), 0600);
    EXPECT_EQ(kelo::test::ModeOf(Path("out/small.txt")), 0600);
    ASSERT_EQ(reader.ExtractToFile("small.txt", Path("one").c_str()), 1);
    EXPECT_EQ(kelo::test::ModeOf(Path("one")), 0600);
    {
        // Stands in for a full disk: the file of 100000 bytes breaks off at 50000, while the one
        // of 5 bytes fits.
        kelo::test::FileSizeLimit full(50000);
        EXPECT_EQ(reader.ExtractAll(Path("full")), 0);
        EXPECT_EQ(reader.ExtractToFile("Dir\\Big.bin", Path("big").c_str()), 0);
    }
    EXPECT_FALSE(Exists(Path("full/Dir/Big.bin")));
    // This entry comes after the failed one, so one failure does not end the extraction of the
    // rest, though the overall result is 0.
    EXPECT_EQ(ReadFile(Path("full/small.txt")), "small");
    EXPECT_FALSE(Exists(Path("big")));
    umask(saved);
}

TEST_F(XZipTest, ExtractAllPutsLevelsThatDifferOnlyInCaseTogether) {
    // Names that a case-blind file system takes as one folder.
    WriteFile(Path("src/a"), "clock");
    WriteFile(Path("src/b"), "util");
    WriteFile(Path("src/c"), "deep");
    WriteFile(Path("src/d"), "clock again");
    CXZipWriter writer;
    writer.SetPassword(kPassword);
    ASSERT_EQ(writer.AddFile(Path("src/a"), "JS\\Clock.js", 1), 1);
    ASSERT_EQ(writer.AddFile(Path("src/b"), "js\\util.js", 0), 1);
    ASSERT_EQ(writer.AddFile(Path("src/c"), "Js\\Lib\\deep.js", 1), 1);
    ASSERT_EQ(writer.AddFile(Path("src/d"), "js\\CLOCX.JS", 1), 1);
    // Archive method 0 keeps the index readable, which the edit of a name below relies on.
    ASSERT_EQ(writer.Write(Path("a.xzip"), 0), 1);
    // And one file twice, as another tool may write it (ours refuses a name that differs only in case).
    std::string archive = ReadFile(Path("a.xzip"));
    size_t at = archive.rfind("CLOCX.JS");
    ASSERT_NE(at, std::string::npos);
    // Position 4 of the name is the X, and changing it gives CLOCK.JS. The length stays the same,
    // so no offset or size in the index has to change.
    archive[at + 4] = 'K';
    WriteFile(Path("a.xzip"), archive);

    CXZipReader reader;
    reader.SetPassword(kPassword);
    ASSERT_EQ(reader.Open(Path("a.xzip")), 1);
    ASSERT_EQ(reader.ExtractAll(Path("out")), 1);
    // One folder, spelled as the first entry spelled it; the later file's bytes under the first one's name.
    EXPECT_EQ(ReadFile(Path("out/JS/Clock.js")), "clock again");
    EXPECT_EQ(ReadFile(Path("out/JS/util.js")), "util");
    EXPECT_EQ(ReadFile(Path("out/JS/Lib/deep.js")), "deep");
    // On a file system that tells case apart, these checks show that no second folder or file was
    // made under another spelling.
    EXPECT_FALSE(Exists(Path("out/js")));
    EXPECT_FALSE(Exists(Path("out/Js")));
    EXPECT_FALSE(Exists(Path("out/JS/CLOCK.JS")));
}

TEST_F(XZipTest, BaseOffsetInsideLargerFile) {
    WriteFile(Path("a"), Pattern(33));
    WriteFile(Path("b"), Pattern(100, 2));
    CXZipWriter writer;
    writer.SetPassword(kPassword);
    writer.AddFile(Path("a"), "a", 1);
    writer.AddFile(Path("b"), "b", 0);
    ASSERT_EQ(writer.Write(Path("inner"), 1), 1);
    // The archive sits between 1000 foreign bytes and a tail, as if packed into a bigger file. The
    // tail shows that the index need not end where the file ends.
    WriteFile(Path("outer"), Pattern(1000, 9) + ReadFile(Path("inner")) + "trailing bytes");

    CXZipReader reader;
    reader.SetPassword(kPassword);
    EXPECT_EQ(reader.Open(Path("outer")), 0);
    ASSERT_EQ(reader.Open(Path("outer"), 1000), 1);
    // Offsets held in memory count from the start of the file: 1000 + 44. The stored index cannot
    // know the base, so the reader adds it when opening.
    EXPECT_EQ(reader.FindItem("a")->m_dataOffset, 1044u);
    EXPECT_EQ(Extract(reader, "a"), Pattern(33));
    EXPECT_EQ(Extract(reader, "b"), Pattern(100, 2));
    ASSERT_EQ(reader.ExtractAll(Path("out")), 1);
    EXPECT_EQ(ReadFile(Path("out/b")), Pattern(100, 2));
}

TEST_F(XZipTest, PasswordRules) {
    WriteFile(Path("f"), Pattern(40));
    CXZipWriter writer;
    ASSERT_EQ(writer.SetPassword("sixteen-chars-ok"), 1);
    // Both refused calls leave the earlier password in force, as the reader with the 16-character
    // one shows below.
    EXPECT_EQ(writer.SetPassword("seventeen-chars-x"), 0);
    EXPECT_EQ(writer.SetPassword(nullptr), 0);
    writer.AddFile(Path("f"), "f", 1);
    // The index has to be encrypted here, so that a wrong key already shows when the archive is
    // opened.
    ASSERT_EQ(writer.Write(Path("p.xzip"), 1), 1);

    CXZipReader wrong;
    // The reader takes a 17-character password where the writer refuses it. This one fails because
    // its first 16 characters differ from the right ones.
    wrong.SetPassword("seventeen-chars-x");
    EXPECT_EQ(wrong.Open(Path("p.xzip")), 0);
    EXPECT_FALSE(wrong.IsOpen());
    CXZipReader none;
    EXPECT_EQ(none.Open(Path("p.xzip")), 0);

    CXZipReader right;
    right.SetPassword("sixteen-chars-ok");
    ASSERT_EQ(right.Open(Path("p.xzip")), 1);
    EXPECT_EQ(Extract(right, "f"), Pattern(40));
    // The key takes the first 16 bytes of a longer password.
    CXZipReader longer;
    longer.SetPassword("sixteen-chars-ok-and-more");
    EXPECT_EQ(longer.Open(Path("p.xzip")), 1);
}

TEST_F(XZipTest, EmptyPasswordIsZeroKey) {
    WriteFile(Path("f"), "content");
    CXZipWriter writer;
    // Neither side sets a password, though both the entry and the index use method 1. A new writer
    // and a new reader must therefore start from the same key.
    writer.AddFile(Path("f"), "f", 1);
    ASSERT_EQ(writer.Write(Path("z.xzip"), 1), 1);
    CXZipReader reader;
    ASSERT_EQ(reader.Open(Path("z.xzip")), 1);
    EXPECT_EQ(Extract(reader, "f"), "content");
}

TEST_F(XZipTest, VersionProbe) {
    WriteFile(Path("f"), "x");
    CXZipWriter writer;
    writer.AddFile(Path("f"), "f", 0);
    ASSERT_EQ(writer.Write(Path("v.xzip"), 0), 1);
    EXPECT_EQ(GetXZipVersion(Path("v.xzip")), 2);
    WriteFile(Path("notzip"), "PK\3\4 and more bytes");
    EXPECT_EQ(GetXZipVersion(Path("notzip")), 0);
    WriteFile(Path("short"), "XZip");
    // The magic alone is not enough: the file ends before the version field.
    EXPECT_EQ(GetXZipVersion(Path("short")), 0);
    EXPECT_EQ(GetXZipVersion(Path("missing")), 0);

    std::string v3 = ReadFile(Path("v.xzip"));
    // Byte 4 is the low byte of the version. The probe reports the 3 it finds, while the reader
    // opens version 2 and refuses this one.
    v3[4] = 3;
    WriteFile(Path("v3.xzip"), v3);
    EXPECT_EQ(GetXZipVersion(Path("v3.xzip")), 3);
    CXZipReader reader;
    EXPECT_EQ(reader.Open(Path("v3.xzip")), 0);
}

TEST_F(XZipTest, ProgressGoesToOwnerOnly) {
    WriteFile(Path("a"), Pattern(29990));
    WriteFile(Path("b"), Pattern(10000));
    // Declared before the writer, so it outlives the callback that refers to it.
    std::vector<std::tuple<unsigned, uint64_t, int64_t>> messages;
    CXZipWriter writer;
    writer.AddFile(Path("a"), "a", 1);
    writer.AddFile(Path("b"), "b", 0);
    ASSERT_EQ(writer.Write(Path("silent.xzip"), 0), 1);  // no owner: nothing to call
    writer.SetOwner([&](unsigned m, uint64_t w, int64_t l) { messages.emplace_back(m, w, l); });
    ASSERT_EQ(writer.Write(Path("p.xzip"), 0), 1);

    ASSERT_GE(messages.size(), 3u);
    // The total is in plain bytes, 29990 + 10000, not in stored ones, where the first file takes
    // 30000.
    EXPECT_EQ(messages.front(), std::make_tuple(WM_XZIP_BEGIN, uint64_t{39990}, int64_t{0}));
    EXPECT_EQ(messages.back(), std::make_tuple(WM_XZIP_DONE, uint64_t{0}, int64_t{0}));
    std::vector<uint64_t> percents;
    // Leaves out the first and last message, which were checked above; the count check before
    // makes front and back valid.
    for (size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(std::get<0>(messages[i]), WM_XZIP_PROGRESS);
        percents.push_back(std::get<1>(messages[i]));
    }
    // Chunks of 10240 bytes: 29990 encrypted is 2 whole chunks and 9504 (the 16-byte tail is not
    // reported), then 10000.
    EXPECT_EQ(percents, (std::vector<uint64_t>{25, 51, 74, 99}));
}

TEST_F(XZipTest, FailedWriteLeavesNoArchive) {
    WriteFile(Path("f"), Pattern(5000));
    WriteFile(Path("gone"), Pattern(10));
    WriteFile(Path("keep.xzip"), "earlier archive");
    CXZipWriter writer;
    writer.AddFile(Path("f"), "f", 1);
    writer.AddFile(Path("gone"), "gone", 0);
    // Adding a file does not keep its content; Write reads it later. Removing it now makes the
    // write fail after the first file's data has been handled.
    std::filesystem::remove(Path("gone"));

    EXPECT_EQ(writer.Write(Path("keep.xzip"), 0), 0);
    // The path already held a file, and the failed write must not have changed it.
    EXPECT_EQ(ReadFile(Path("keep.xzip")), "earlier archive");
    EXPECT_EQ(writer.Write(Path("new.xzip"), 1), 0);
    EXPECT_EQ(writer.Write(Path("no/such/folder/x.xzip"), 0), 0);
    EXPECT_EQ(writer.Write(Path("method2.xzip"), 2), 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) left.push_back(e.path().filename());
    // The order of a directory listing is not defined, so it is sorted before comparing. The full
    // list also shows that no temporary file stays behind.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"f", "keep.xzip"}));
}

TEST_F(XZipTest, ListFilesRecursiveOrderAndDepth) {
    WriteFile(Path("L/b"), "");
    WriteFile(Path("L/a/x"), "");
    WriteFile(Path("L/c/d/y"), "");
    // A link back to its own parent: following it would list the same files again and again, so
    // links to folders have to be left out.
    std::filesystem::create_directory_symlink(Path("L"), Path("L/loop"));
    std::vector<std::string> all, top;
    ASSERT_EQ(ListFilesRecursive(Path("L"), all, 1), 1);
    // Files and folders are merged in name order, so b comes between the contents of a and c. With
    // the last argument 0, only the files directly in the folder are listed.
    EXPECT_EQ(all, (std::vector<std::string>{Path("L/a/x"), Path("L/b"), Path("L/c/d/y")}));
    ASSERT_EQ(ListFilesRecursive(Path("L"), top, 0), 1);
    EXPECT_EQ(top, (std::vector<std::string>{Path("L/b")}));
    EXPECT_EQ(ListFilesRecursive(Path("L/b"), top, 1), 0);
}

TEST(XZipHelpersTest, ReadExactAndDecryptLength) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // All bytes are written and the writing end is closed before reading, so the second read meets
    // the end of the data instead of waiting for more.
    ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
    ::close(fds[1]);
    char buffer[8];
    EXPECT_EQ(ReadExact(fds[0], buffer, 4), 1);
    EXPECT_EQ(ReadExact(fds[0], buffer, 4), 0);  // only 2 left
    ::close(fds[0]);

    AesSchedule dec;
    unsigned char key[16] = {};
    AesSetDecryptKey(key, dec);
    unsigned char data[32] = {};
    // Only the result codes are checked here. Length 0 counts as success, 17 fails because it is
    // not a multiple of 16, and 32 is two blocks decrypted in place.
    EXPECT_EQ(AesDecryptBuffer(data, data, 0, dec), 1);
    EXPECT_EQ(AesDecryptBuffer(data, data, 17, dec), 0);
    EXPECT_EQ(AesDecryptBuffer(data, data, 32, dec), 1);
}

}  // namespace
}  // namespace kelo
