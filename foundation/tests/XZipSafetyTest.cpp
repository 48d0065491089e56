// Hostile archives: index values that point outside the file or the caller's buffer, and entry names
// or links that would lead extraction outside its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "foundation/XZip.h"
#include "foundation/tests/XZipTestSupport.h"

namespace kelo {
namespace {

using namespace xzip_test;

class XZipSafetyTest : public XZipFixture {
protected:
    // Each call rewrites the same a.xzip and then opens it, so one test can try many archives in
    // turn. The base is the byte of the file at which the archive starts.
    int OpenBytes(CXZipReader& reader, const std::string& bytes, int64_t base = 0) {
        WriteFile(Path("a.xzip"), bytes);
        return reader.Open(Path("a.xzip"), base);
    }
};

// A record has 32 fixed bytes before its name, so 31 spare bytes cannot hold another one and are
// ignored. Entry data starts at byte 44. In the wrapping case 2^64 - 2 plus 5 comes to 3 in 64
// bits, which would pass a plain check of the end against the file size; the reader has to compare
// without adding. The plain index is 32 + 1 = 33 bytes, which is why calling it encrypted fails:
// that needs a multiple of 16.
TEST_F(XZipSafetyTest, IndexValuesOutsideTheFileDoNotOpen) {
    const std::string data = "hello";
    const std::string good = RawIndex({{0, 5, 44, 5, "h"}});
    const uint64_t kHuge = uint64_t{1} << 62;
    struct {
        const char* what;
        std::string bytes;
        int result;
    } const cases[] = {
        {"valid", RawArchive(data, good), 1},
        {"trailing index bytes under one record", RawArchive(data, good + std::string(31, 'z')), 1},
        {"name of 260 bytes", RawArchive(data, RawIndex({{0, 5, 44, 5, std::string(260, 'n')}})), 1},
        {"index longer than the file", RawArchive(data, good, 0, 2, {}, good.size() + 1), 0},
        {"index length negative", RawArchive(data, good, 0, 2, {}, 0x80000000u), 0},
        {"index offset past the end", RawArchive(data, good, 0, 2, 0x7fffffffffffffffULL), 0},
        {"index offset negative", RawArchive(data, good, 0, 2, 0xffffffffffffff00ULL), 0},
        {"data offset past the end", RawArchive(data, RawIndex({{0, 5, 1000, 5, "h"}})), 0},
        {"stored size past the end", RawArchive(data, RawIndex({{0, 5, 44, kHuge, "h"}})), 0},
        {"offset plus size wraps", RawArchive(data, RawIndex({{0, 5, UINT64_MAX - 1, 5, "h"}})), 0},
        {"file size above stored size", RawArchive(data, RawIndex({{1, kHuge, 44, 5, "h"}})), 0},
        {"name length 0", RawArchive(data, RawIndex({{0, 5, 44, 5, ""}})), 0},
        {"name length 261", RawArchive(data, RawIndex({{0, 5, 44, 5, std::string(261, 'n')}})), 0},
        {"name past the index", RawArchive(data, RawIndex({{0, 5, 44, 5, "h", 200}})), 0},
        {"archive method 2", RawArchive(data, good, 2), 0},
        {"version 1", RawArchive(data, good, 0, 1), 0},
        {"encrypted index not whole blocks", RawArchive(data, good, 1), 0},
        {"truncated header", std::string("XZip\2\0\0\0\0\0", 10), 0},
        {"no magic", "ZZip" + RawArchive(data, good).substr(4), 0},
    };
    for (const auto& c : cases) {
        CXZipReader reader;
        EXPECT_EQ(OpenBytes(reader, c.bytes), c.result) << c.what;
        EXPECT_EQ(reader.IsOpen(), c.result == 1) << c.what;
        // A failed open must not leave records of a half-read index behind.
        if (c.result == 0) {
            EXPECT_EQ(reader.GetCount(), 0u) << c.what;
        }
    }
}

TEST_F(XZipSafetyTest, BaseOffsetOutsideTheFile) {
    const std::string bytes = RawArchive("hello", RawIndex({{0, 5, 44, 5, "h"}}));
    // In turn: before the file, one byte late so that the magic no longer matches, exactly at the
    // end where no header is left, and far past the end.
    for (int64_t base : {int64_t{-1}, int64_t{1}, static_cast<int64_t>(bytes.size()), int64_t{1} << 40}) {
        CXZipReader reader;
        EXPECT_EQ(OpenBytes(reader, bytes, base), 0) << base;
    }
}

TEST_F(XZipSafetyTest, InconsistentEntrySizesAreNotExtracted) {
    // Each entry's data lies in the file, but its sizes break what its method allows.
    const std::string data = std::string(32, 'd');
    struct {
        const char* what;
        RawRecord record;
    } const cases[] = {
        {"method 1, stored not whole blocks", {1, 5, 44, 20, "e"}},
        {"method 1, a whole spare block", {1, 0, 44, 16, "e"}},
        {"method 1, two spare blocks", {1, 3, 44, 32, "e"}},
        {"method 0, stored more than the file", {0, 3, 44, 5, "e"}},
        {"unknown method storing bytes", {5, 0, 44, 5, "e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CXZipReader reader;
        // These archives do open, because opening checks that the ranges lie in the file, while
        // the match between method and sizes is checked on extraction. Method 1 stores the file
        // size rounded up to 16, so 5 bytes must take 16 and not 20, and 3 bytes must take 16 and
        // not 32.
        ASSERT_EQ(OpenBytes(reader, RawArchive(data, RawIndex({c.record}))), 1);
        // The caller's buffer holds the file size; a sentinel after it must stay.
        std::string buffer(c.record.fileSize + 1, '#');
        EXPECT_EQ(reader.ExtractToMemory("e", buffer.data()), 0);
        EXPECT_EQ(buffer.back(), '#');
        EXPECT_EQ(reader.ExtractToFile("e", Path("out").c_str()), 0);
        EXPECT_EQ(reader.ExtractAll(Path("all")), 0);
    }
}

TEST_F(XZipSafetyTest, ExtractAllStaysInsideItsFolder) {
    const std::vector<std::string> names = {
        "..\\evil1", "a\\..\\..\\evil2", "sub/../../evil3", "\\evil4",      "/evil5",       "c:\\evil6", "..",
        "dir\\",     "link\\evil7",      "leaf.txt",        "ok\\good.txt", "Ok\\Other.txt"};
    std::string data;
    std::vector<RawRecord> records;
    for (const std::string& n : names) {
        // The record is added before the data grows, so its offset is where its own four bytes
        // will start: 44, 48, 52 and so on.
        records.push_back({0, 4, 44 + data.size(), 4, n});
        data += "DATA";
    }
    const std::string out = Path("out"), outside = Path("outside");
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(outside);
    WriteFile(Path("outside/victim"), "untouched");
    // These two links are planted before extraction: one as a folder on the way to an entry, the
    // other as the entry's own file name. Following either would write into the outside folder.
    std::filesystem::create_directory_symlink(outside, out + "/link");
    std::filesystem::create_symlink(Path("outside/victim"), out + "/leaf.txt");

    CXZipReader reader;
    ASSERT_EQ(OpenBytes(reader, RawArchive(data, RawIndex(records))), 1);
    EXPECT_EQ(reader.ExtractAll(out), 0);  // some entries could not be extracted

    // The good entries come last in the archive, so finding them shows that a refused entry does
    // not stop the ones after it.
    EXPECT_EQ(ReadFile(out + "/ok/good.txt"), "DATA");
    EXPECT_EQ(ReadFile(out + "/ok/Other.txt"), "DATA");  // one folder, as on a case-blind file system
    EXPECT_EQ(ReadFile(Path("outside/victim")), "untouched");
    std::vector<std::string> outsideFiles;
    // Listing the whole folder also catches a file written through the folder link.
    for (const auto& e : std::filesystem::directory_iterator(outside))
        outsideFiles.push_back(e.path().filename());
    EXPECT_EQ(outsideFiles, std::vector<std::string>{"victim"});
    // A refused name must not turn up beside the folder, nor inside it under a shortened name.
    for (const char* n : {"evil1", "evil2", "evil3", "evil4", "evil5"}) {
        EXPECT_FALSE(Exists(Path(n))) << n;
        EXPECT_FALSE(Exists(Path("out/" + std::string(n)))) << n;
    }
    EXPECT_FALSE(Exists("/evil5"));
    // The link itself stays too; it is not replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(out + "/leaf.txt"));
}

TEST_F(XZipSafetyTest, ExtractToFileRefusesDotDotAndLinks) {
    CXZipReader reader;
    ASSERT_EQ(OpenBytes(reader, RawArchive("hello", RawIndex({{0, 5, 44, 5, "h"}}))), 1);
    // The folder has to exist, or the next call could fail just for want of a parent and prove
    // nothing about the dots.
    std::filesystem::create_directories(Path("d"));
    EXPECT_EQ(reader.ExtractToFile("h", Path("d/../escaped").c_str()), 0);
    EXPECT_FALSE(Exists(Path("escaped")));

    WriteFile(Path("victim"), "untouched");
    std::filesystem::create_symlink(Path("victim"), Path("d/link"));
    EXPECT_EQ(reader.ExtractToFile("h", Path("d/link").c_str()), 0);
    EXPECT_EQ(ReadFile(Path("victim")), "untouched");

    // Two dots inside a longer name are allowed; the refusal is for a path level that is exactly
    // "..".
    EXPECT_EQ(reader.ExtractToFile("h", Path("d/plain..name").c_str()), 1);
    EXPECT_EQ(ReadFile(Path("d/plain..name")), "hello");
    EXPECT_EQ(reader.ExtractToFile("missing", Path("d/m").c_str()), 0);
}

// Opening a pipe normally waits for the other end. No other end exists here, so a reader that
// opened one in the plain way would hang the test instead of failing it.
TEST_F(XZipSafetyTest, PipesNeitherOpenNorBlock) {
    ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
    CXZipReader reader;
    EXPECT_EQ(reader.Open(Path("pipe")), 0);
    EXPECT_EQ(GetXZipVersion(Path("pipe")), 0);

    ASSERT_EQ(OpenBytes(reader, RawArchive("hello", RawIndex({{0, 5, 44, 5, "h"}}))), 1);
    std::filesystem::create_directories(Path("out"));
    // Now the pipe sits where the entry would be written, which tests the output side through both
    // extraction calls.
    ASSERT_EQ(::mkfifo(Path("out/h").c_str(), 0600), 0);
    EXPECT_EQ(reader.ExtractAll(Path("out")), 0);
    EXPECT_EQ(reader.ExtractToFile("h", Path("out/h").c_str()), 0);
}

TEST_F(XZipSafetyTest, OperationsNeedAnOpenReader) {
    CXZipReader reader;
    char buffer[8];
    EXPECT_EQ(reader.ExtractToMemory("h", buffer), 0);
    EXPECT_EQ(reader.ExtractToFile("h", Path("x").c_str()), 0);
    EXPECT_EQ(reader.ExtractAll(Path("all")), 0);
    // A failed open, of a missing file or of a folder, leaves the same reader usable for the good
    // open below.
    EXPECT_EQ(reader.Open(Path("missing")), 0);
    EXPECT_EQ(reader.Open(m_dir), 0);

    ASSERT_EQ(OpenBytes(reader, RawArchive("hello", RawIndex({{0, 5, 44, 5, "h"}}))), 1);
    EXPECT_EQ(reader.ExtractToMemory("nothing", buffer), 0);
    // Names are looked up without regard to case. The five bytes of the entry fit the buffer of
    // eight.
    EXPECT_EQ(reader.ExtractToMemory("H", buffer), 1);
    // Closing drops the items and the path as well as the file, so lookups and extraction
    // afterwards fail as they did before the first open.
    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.GetCount(), 0u);
    EXPECT_EQ(reader.FindItem("h"), nullptr);
    EXPECT_EQ(reader.ExtractToMemory("h", buffer), 0);
    EXPECT_TRUE(reader.ArchivePath().empty());
}

}  // namespace
}  // namespace kelo
