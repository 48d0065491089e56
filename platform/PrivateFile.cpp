/*
 * Judges an already open file through its descriptor, in the order type, owner, mode, so the
 * answer is about the very file the caller will read, whatever the path names by then.
 */
#include "platform/PrivateFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/BoundedFile.h"

namespace kelo {

bool EnsurePrivateFile(int fd, const std::string& path, const char* what) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    // A device or FIFO reached at the path (/dev/null named as "no settings") is nobody's file to fix.
    if (!S_ISREG(st.st_mode)) {
        ReportRefusedFile(what, path, EINVAL, 0);
        return false;
    }
    if (st.st_uid != geteuid()) {
        fprintf(stderr, "kelofenwo: the %s %s belongs to another user; nothing is taken from it\n", what,
                path.c_str());
        return false;
    }
    // Only the group and other bits count: 0644 & 077 leaves 044 and is repaired, while 0600 and
    // 0700 leave 0 and pass.
    if ((st.st_mode & 077) == 0) return true;
    if (fchmod(fd, 0600) != 0) {
        fprintf(stderr, "kelofenwo: other users can read or write the %s %s; nothing is taken from it\n",
                what, path.c_str());
        return false;
    }
    fprintf(stderr, "kelofenwo: other users could read or write the %s %s; it is now private (mode 0600)\n",
            what, path.c_str());
    return true;
}

}  // namespace kelo
