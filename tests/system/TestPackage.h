#pragma once
// Builds small widget packages for tests: a manifest and a start file, archived with the package
// password the way the platform's packages are.

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/XZip.h"

namespace testpackage {

// A package with the manifest attributes given (for example "ID='w1' Version='1.1' type='swf'") and a
// start file "main.swf"; false when it could not be written. work: a scratch folder of the caller. inner:
// what the manifest's root holds; movie: the bytes of the start file.
inline bool WritePackage(const std::string& path, const std::string& attributes, const std::string& work,
                         const std::string& inner = "<description>test</description>",
                         const std::string& movie = "movie") {
    namespace fs = std::filesystem;
    fs::create_directories(work);
    const std::string manifest = work + "/index.xml";
    const std::string start = work + "/main.swf";
    std::ofstream(manifest, std::ios::binary | std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DQWidget " << attributes
        << " StartupFile='main.swf'>" << inner << "</DQWidget>\r\n";
    std::ofstream(start, std::ios::binary | std::ios::trunc) << movie;
    kelo::CXZipWriter writer;
    writer.SetPassword(kelo::GetPackagePassword().c_str());
    if (writer.AddFile(manifest, "index.xml", 1) != 1 || writer.AddFile(start, "main.swf", 1) != 1)
        return false;
    fs::create_directories(fs::path(path).parent_path());
    return writer.Write(path, 0) == 1;
}

// An HTML widget (160 x 80) whose page shows its name, the page's body styled with bodyStyle; its window
// carries the name as its title. false when it could not be written. work: a scratch folder of the caller.
inline bool WriteHtmlPackage(const std::filesystem::path& package, const std::string& id,
                             const std::string& name, const std::filesystem::path& work,
                             const std::string& bodyStyle) {
    namespace fs = std::filesystem;
    fs::create_directories(work);
    std::ofstream(work / "index.xml", std::ios::binary | std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DQWidget ID='" << id << "' Name='" << name
        << "' Version='1.1' type='html' StartupFile='index.html' OrigWidth='160' OrigHeight='80'>"
           "<description>test</description></DQWidget>\r\n";
    std::ofstream(work / "index.html", std::ios::binary | std::ios::trunc)
        << "<html><body style='" << bodyStyle << "'>" << name << "</body></html>";
    kelo::CXZipWriter writer;
    writer.SetPassword(kelo::GetPackagePassword().c_str());
    return writer.AddFile((work / "index.xml").string(), "index.xml", 1) == 1 &&
           writer.AddFile((work / "index.html").string(), "index.html", 1) == 1 &&
           writer.Write(package.string(), 0) == 1;
}

}  // namespace testpackage
