#pragma once
// Widget packages (".fenwo" XZip archives opened with the package password): reading one into a
// WidgetInfo record, scanning a folder of them, and rewriting one to carry another widget id.

#include "protocol/WidgetInfo.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kelo {

// Results of ReadWidgetPackage.
enum WidgetPackageResult {
    kPackageRead = 0,
    kPackagePictureFolder = 1,
    kPackageUnpackFailed = 2,
    kPackageNoId = 3,     // also an id that cannot safely name a file
    kPackageBadKind = 4,  // also a start file that would lie outside the package
    kPackageNoRoot = 5,
    kPackageNotParsed = 6,
    kPackageLowSpace = 7,
    kPackageNoMemory = 8,  // also a manifest too large to read
    kPackageNoManifest = 9,
    kPackageNotOpened = 10,
    kPackageNotXZip = 11,
    kPackageMissing = 12,
    kPackageTooLarge = 13,  // larger than MaxPackageBytes()
};

// Unpacking needs this much free room in the temporary folder.
constexpr uint64_t kPackageMinFreeBytes = 0xA00000;
// A manifest larger than this is not read into memory.
constexpr uint64_t kMaxManifestBytes = 4 * 1024 * 1024;
// The largest package file that is read, rewritten or downloaded: the setting "MaxPackageBytes" (bytes),
// by default 100 MiB.
uint64_t MaxPackageBytes();

// Where packages are unpacked and rewritten (a folder ending in '/'), and how its free room is
// measured. By default the private temporary folder and the file system's own figure.
struct PackageWorkspace {
    std::string tempFolder;
    std::function<uint64_t(const std::string& folder)> freeBytes;
};
PackageWorkspace GetPackageWorkspace();
// Replaces the workspace for the whole process (tests); an empty field keeps the default.
void SetPackageWorkspace(const PackageWorkspace& workspace);

// 0 when the package was read, else a WidgetPackageResult. A failed read leaves the record partly
// filled. extractPictures copies the thumbnails to a folder named after the id beside the package;
// unpack extracts the package to a fresh folder and then puts it in place of the temporary folder plus
// the id in one step, so that a widget running from that folder sees either the old or the new files;
// an unpack that fails leaves the old folder as it was and nothing of its own.
int ReadWidgetPackage(WidgetInfo* record, const char* path, int extractPictures, int unpack);

// The manifest's (index.xml) fields read from its text into the record, as ReadWidgetPackage reads them
// for the package at path; a WidgetPackageResult. isAddress: the start is a web address; startFile: the
// start as the manifest names it, lower-cased.
int ReadManifestText(const std::string& text, WidgetInfo& record, const char* path, bool& isAddress,
                     std::string& startFile);
// The levels of a start file named inside a package ('\\' or '/' between them); false when it would leave
// the package (absolute, a drive, or a ".." level). An empty name gives no levels.
bool SplitPackageStartFile(const std::string& startFile, std::vector<std::string>& levels);
// A file that a manifest names inside the unpacked folder ('\\' or '/' between levels, each level matched
// without regard to case); empty for a name that is empty, absolute, has a drive or climbs out with "..".
std::string ResolveUnpackedFile(const std::string& folder, const std::string& name);
// The real path of the regular file that a widget names inside its unpacked folder (a page's or movie's
// reference, a skin picture), matched as ResolveUnpackedFile matches it; empty when the name is refused
// there, names no regular file, or leads out of the folder through a link. The engine's schemes, skin
// files and masks find a widget's files through here.
std::string ResolveUnpackedFileInside(const std::string& folder, const std::string& name);

// 1 when the package at path now carries the widget id, else 0; a failure leaves the package as it was.
// The work is done in a private folder of its own, removed afterwards; the unpacked folder of the id is
// not touched.
int WriteWidgetPackage(const std::string& path, const std::string& id);

// Reads every "*.fenwo" file of a folder (in name order) into the map, a later package with the same id
// replacing an earlier one; with ids, only packages whose id is in the set. 0 when folder is empty text
// or not a directory, else 1.
int ScanWidgetPackages(const std::string& folder, WidgetInfoMap* map, int extractPictures, int unpack,
                       const std::set<std::string>* ids = nullptr);

}  // namespace kelo
