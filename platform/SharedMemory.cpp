/*
 * Backs each named block with a file in the runtime folder, so that processes using the same name
 * share its pages. Create sizes and maps a file under a temporary name before renaming it into
 * place, where Open finds it by the same path.
 */
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/RuntimeFolder.h"

namespace kelo {
namespace {

std::string BlockPath(const std::string& name) {
    std::string folder = GetRuntimeFolder();
    return folder.empty() ? std::string() : folder + "shm-" + NameToFileName(name);
}

void* MapShared(int fd, std::size_t size) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return data == MAP_FAILED ? nullptr : data;
}

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, std::size_t size) {
    std::string path = BlockPath(name);
    if (path.empty() || size == 0) return nullptr;
    // A fresh file each time: a stale block of an ended creator is replaced, never reused with its content.
    std::string temp = path + ".new";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    void* data = nullptr;
    // Growing the empty file makes the block read as zeros; mapping before that would fault on
    // first access.
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) data = MapShared(fd, size);
    close(fd);
    // Renaming last keeps Open from finding a block without its full size.
    if (!data || rename(temp.c_str(), path.c_str()) != 0) {
        if (data) munmap(data, size);
        unlink(temp.c_str());
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(data, size, path));
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size) {
    std::string path = BlockPath(name);
    if (path.empty() || size == 0) return nullptr;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* data = nullptr;
    // A 4096-byte file asked for as 8192 gives nullptr, since touching pages past its end raises
    // SIGBUS.
    if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= size) data = MapShared(fd, size);
    close(fd);
    if (!data) return nullptr;
    // The empty path makes the destructor leave the creator's name in place.
    return std::unique_ptr<SharedMemory>(new SharedMemory(data, size, std::string()));
}

SharedMemory::~SharedMemory() {
    if (m_data) munmap(m_data, m_size);
    if (!m_path.empty()) unlink(m_path.c_str());
}

}  // namespace kelo
