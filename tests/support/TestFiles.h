#pragma once
// Whole-file reads and writes for tests, and the manifest text of a widget package.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelo::test {

// Writes bytes to path, making its folders; replaces what was there.
inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A manifest root with the given attribute text (for example "ID='w1' Version='1.0'") and children.
inline std::string Manifest(const std::string& attributes, const std::string& children = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DQWidget " + attributes + ">" + children +
           "</DQWidget>\r\n";
}

}  // namespace kelo::test
