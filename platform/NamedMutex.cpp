/*
 * Takes an exclusive flock on a file chosen by name, without waiting, and keeps the descriptor in
 * the object, so that closing it in the destructor gives the lock up.
 */
#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/RuntimeFolder.h"

namespace kelo {

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool* alreadyExists) {
    if (alreadyExists) *alreadyExists = false;
    std::string folder = GetRuntimeFolder();
    if (folder.empty()) return nullptr;
    std::string path = folder + "mutex-" + NameToFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    bool owner = rc == 0;
    if (!owner && alreadyExists) *alreadyExists = true;
    // The object is returned without the lock too, so callers must check IsOwner, not just the
    // pointer.
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd, owner));
}

NamedMutex::~NamedMutex() {
    if (m_fd >= 0) close(m_fd);  // releases the lock; the file stays, harmless
}

}  // namespace kelo
