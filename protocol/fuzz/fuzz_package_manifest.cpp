// A package's manifest (index.xml) as its author wrote it: the reader of its fields and the split of the
// start file it names. Besides the sanitizers it checks that a manifest that reads has an id that can
// name a file and a known kind, and that an accepted start file stays inside the package.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/WidgetInfo.h"
#include "protocol/WidgetPackage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kelo::WidgetInfo record;
    bool isAddress = false;
    std::string startFile;
    const int result = kelo::ReadManifestText(text, record, "/packages/w.fenwo", isAddress, startFile);
    if (result < kelo::kPackageRead || result > kelo::kPackageMissing) std::abort();
    if (result != kelo::kPackageRead) return 0;
    if (!kelo::IsSafeWidgetId(record.id) || record.width < 0 || record.height < 0) std::abort();
    if (record.kind != kelo::kWidgetKindExe && record.kind != kelo::kWidgetKindSwf &&
        record.kind != kelo::kWidgetKindHtml && record.kind != kelo::kWidgetKindApp)
        std::abort();

    std::vector<std::string> levels;
    if (!kelo::SplitPackageStartFile(startFile, levels)) return 0;
    for (const std::string& level : levels) {
        if (level.empty() || level == "." || level == ".." ||
            level.find_first_of("/\\:") != std::string::npos)
            std::abort();
    }
    return 0;
}
