// kelo_pack_widget OUTPUT FOLDER: writes the files directly in FOLDER into the widget package OUTPUT,
// archived with the package password as the client and the engine read it.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/XZip.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT FOLDER\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    try {
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(argv[2]))
            if (entry.is_regular_file()) files.push_back(entry.path());
        // A fixed order keeps the package the same from build to build.
        std::sort(files.begin(), files.end());
        kelo::CXZipWriter writer;
        writer.SetPassword(kelo::GetPackagePassword().c_str());
        bool manifest = false;
        for (const fs::path& file : files) {
            std::string name = file.filename().string();
            if (writer.AddFile(file.string(), name, 1) != 1) {
                std::fprintf(stderr, "cannot add %s\n", file.c_str());
                return 1;
            }
            manifest = manifest || name == "index.xml";
        }
        if (!manifest) {
            std::fprintf(stderr, "%s holds no index.xml\n", argv[2]);
            return 1;
        }
        fs::create_directories(fs::absolute(argv[1]).parent_path());
        if (writer.Write(argv[1], 0) != 1) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
