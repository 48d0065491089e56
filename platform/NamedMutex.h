#pragma once
// A named mutex per logon session: an exclusive flock on a lock file in the runtime folder, opened
// O_CLOEXEC so that a spawned child never inherits it. Creating it takes it when it is free; when another
// holder (another process, or another NamedMutex object in this one) has it, alreadyExists is set, as
// CreateMutex reports ERROR_ALREADY_EXISTS. The lock goes with the object or the process.

#include <memory>
#include <string>

namespace kelo {

class NamedMutex {
public:
    // nullptr only when the lock file cannot be opened at all.
    static std::unique_ptr<NamedMutex> Create(const std::string& name, bool* alreadyExists);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // True when this object holds the lock (it was free at Create).
    bool IsOwner() const { return m_owner; }

private:
    NamedMutex(int fd, bool owner) : m_fd(fd), m_owner(owner) {}
    int m_fd;
    bool m_owner;
};

}  // namespace kelo
