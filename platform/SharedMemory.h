#pragma once
// Named shared memory per logon session: a file in the runtime folder mapped shared. The creator removes the
// name when it lets go; those who mapped it keep their view.

#include <cstddef>
#include <memory>
#include <string>

namespace kelo {

class SharedMemory {
public:
    // Creates (or takes over a stale) block of size bytes, zero-filled. nullptr on failure.
    static std::unique_ptr<SharedMemory> Create(const std::string& name, std::size_t size);
    // Opens an existing block of at least size bytes; nullptr when there is none.
    static std::unique_ptr<SharedMemory> Open(const std::string& name, std::size_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    SharedMemory(void* data, std::size_t size, std::string path)
        : m_data(data), m_size(size), m_path(std::move(path)) {}
    void* m_data;
    std::size_t m_size;
    std::string m_path;  // non-empty for the creator: removed on destruction
};

}  // namespace kelo
