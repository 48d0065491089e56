/*
 * Checks bounded reads, head reads and opening for writing against regular files, fifos, folders,
 * missing paths and devices. Each test fills a table, creating files as its rows are initialised,
 * then makes one call per row and compares the result code and the text. Reads report failure as a
 * positive errno; the open returns it negated, since its non-negative results are descriptors.
 */
#include "platform/BoundedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/tests/TestSupport.h"

namespace kelo {
namespace {

class BoundedFileTest : public test::ScratchTest {
protected:
    // The stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before the path is returned.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
};

TEST_F(BoundedFileTest, ReadsWhatFitsAndRefusesTheRest) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would never return
    std::filesystem::create_directories(Path("folder"));
    struct Case {
        std::string path;
        size_t bound;
        int result;
        std::string text;
    } cases[] = {
        {Write("fits", "0123456789"), 10, 0, "0123456789"},
        {Write("larger", "0123456789A"), 10, EFBIG, ""},
        {Write("empty", ""), 10, 0, ""},
        {Path("missing"), 10, ENOENT, ""},
        {Path("fifo"), 10, EINVAL, ""},
        {Path("folder"), 10, EINVAL, ""},
        // /proc tells no size: the bound holds while reading.
        {"/proc/self/maps", 16, EFBIG, ""},
    };
    for (const Case& c : cases) {
        // Starts non-empty so that a refused or empty read must clear the caller's string, not
        // leave or append to it.
        std::string text = "left over";
        EXPECT_EQ(ReadBoundedFile(c.path, c.bound, text), c.result) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
    std::string status;
    EXPECT_EQ(ReadBoundedFile("/proc/self/status", 1 << 20, status), 0);
    EXPECT_NE(status.find("\nPid:"), std::string::npos) << status;
}

TEST_F(BoundedFileTest, AHeadIsAtMostWhatWasAskedFor) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // The literals are split after \x0a because a hex escape swallows every hex digit that follows
    // it. "long" holds 4 + 10 = 14 bytes, so a head of 8 ends at "0123"; "short" has 3 and still
    // succeeds.
    struct Case {
        std::string path;
        int result;
        std::string head;
    } cases[] = {
        {Write("long",
               "FWS\x0a"
               "0123456789"),
         0,
         "FWS\x0a"
         "0123"},
        {Write("short", "CWS"), 0, "CWS"},
        {Path("missing"), ENOENT, ""},
        {Path("fifo"), EINVAL, ""},
    };
    for (const Case& c : cases) {
        std::string head;
        EXPECT_EQ(ReadFileHead(c.path, 8, head), c.result) << c.path;
        EXPECT_EQ(head, c.head) << c.path;
    }
}

TEST_F(BoundedFileTest, OnlyARegularFileIsOpenedToBeWritten) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // no reader: a blocking open would never return
    std::filesystem::create_directories(Path("folder"));
    struct Case {
        std::string path;
        int result;  // 0, or the -errno
    } cases[] = {
        {Write("old", "old text"), 0}, {Path("new"), 0},          {Path("fifo"), -ENXIO},
        {"/dev/null", -EINVAL},        {Path("folder"), -EISDIR},
    };
    for (const Case& c : cases) {
        int fd = OpenRegularFileToWrite(c.path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Folds any valid descriptor to 0, as its number is not predictable.
        EXPECT_EQ(fd < 0 ? fd : 0, c.result) << c.path;
        if (fd < 0) continue;
        // Blocking and close-on-exec; the old text is gone.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
        EXPECT_EQ(write(fd, "x", 1), 1);
        close(fd);
        std::string text;
        // Without truncation the one-byte write would leave "xld text", which also fits the bound
        // of 16.
        EXPECT_EQ(ReadBoundedFile(c.path, 16, text), 0);
        EXPECT_EQ(text, "x") << c.path;
    }
    // The refused open must leave the device node in place, not replaced by a regular file.
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace kelo
