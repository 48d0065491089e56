#pragma once
// The product table of the update library and the per-product work folder.
//
// The work folder lives in the user's data folder (the all-users documents folder of the original
// maps to the per-user XDG data folder), mode 0700: <data>/Kelo/<short name>_<digest>/. The digest is the
// MD5 of the executable's folder, so the client and Zentor of one installation share a work folder and
// two installations never do. A work folder that another user could make, replace or change (or reach
// through a link of theirs) is never used: its package would run as this user.

#include <cstdint>
#include <string>

namespace kelo::tamsun {

struct ProductRow {
    const char* descriptionPath;  // on the update host; null: no description
    const char* folderShortName;
    const char* promptCaption;
    const char* promptHeadline;
    const char* messageCaption;
    const char* forcedText;
};

// The row of a code; codes without a row get the fallback row ("__", "提示", no description).
const ProductRow& ProductFor(int32_t productCode);
bool HasProductRow(int32_t productCode);

// "http://" + the setting UpdateHost + the row's path; empty for a code without a description.
std::string DescriptionUrl(int32_t productCode);
// The update host when the settings name none.
constexpr const char* kDefaultUpdateHost = "127.0.0.1:8782";

// The running program's folder without its trailing '/'.
std::string ProgramFolderPath();

// 32 upper-case hex digits of the MD5 of the folder text; empty for a text of 512 bytes or more.
std::string FolderDigest(const std::string& exeFolder);
// <data folder>/Kelo/ (with its '/'); empty when the data folder cannot be had.
std::string KeloDataFolder();
// <data folder>/Kelo/<short name>_<digest>/ (with its '/'); nothing is made.
std::string UpdateWorkFolder(int32_t productCode, const std::string& exeFolder);
// The work folder when no other user can make, replace or change it or any folder on its way (see
// MakeGuardedFolder: with make, its missing levels are made mode 0700 and it must be ours and private;
// without, the levels that exist are checked). Empty otherwise, and the reason goes to standard error once.
std::string GuardedWorkFolder(int32_t productCode, const std::string& exeFolder, bool make);

}  // namespace kelo::tamsun
