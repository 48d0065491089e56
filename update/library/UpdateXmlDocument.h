#pragma once
// The update description: the published file "Update.bk" and the local copy "Update.xml", an XML document
// whose root element is `update`, mirrored by the UpdateDescription record; and the document object that
// reads and writes both files (TinyXML).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TiXmlDocument;

namespace kelo::tamsun {

struct UpdateDescription {
    std::string update_code;
    std::string module;
    std::string type;
    std::string main_ver;
    std::string patch_ver;
    std::string update_status;
    std::string mainfile;
    std::string patchfile;
    std::string mainfile_md5;
    std::string patchfile_md5;
    std::string targetfile;
    std::string localfile;
    std::string filetime;
    std::vector<std::string> patchFrom;
    std::vector<std::string> patchTo;
    std::vector<std::string> content;
    std::string down_retry;
    // The publisher's Ed25519 signatures of the two packages (Base64), read like the digests.
    std::string mainfile_sig;
    std::string patchfile_sig;
};

// The decimal number formed by the text's leading digits, 0 when there are none (unsigned 32-bit).
uint32_t LeadingNumber(const std::string& text);
// A version's major part (before the first '.') and minor part (between the first and the last '.', or
// after the only one); a text without '.' is both.
void SplitVersion(const std::string& version, std::string& major, std::string& minor);
// The published main version's two parts as the comparison reads them: a text with no '.' among its first
// 261 characters has an empty major part and a minor part from its second character on.
void SplitPublishedVersion(const std::string& mainVer, std::string& major, std::string& minor);
// 1 when the installed version (its two parts) is older than the published main version, -1 when newer,
// 0 when the first two numbers are equal.
int32_t CompareVersionNumbers(const std::string& installedMajor, const std::string& installedMinor,
                              const std::string& publishedMainVer);

class CUpdateXmlDocument {
public:
    CUpdateXmlDocument();
    ~CUpdateXmlDocument();
    CUpdateXmlDocument(const CUpdateXmlDocument&) = delete;
    CUpdateXmlDocument& operator=(const CUpdateXmlDocument&) = delete;

    // The file of the next Load or Write.
    void SetPath(const std::string& path) { m_path = path; }
    const std::string& Path() const { return m_path; }
    // 0 when the file was read; -1 when it was refused (not beginning with an XML declaration, or not
    // parsing), and then it is deleted and the record keeps what it held. -1 too, with the file left as it
    // is and told on standard error, for something that is no regular file or larger than the XML readers
    // take: no Write replaces it while this object lives.
    int32_t Load();
    UpdateDescription& GetRecord() { return m_record; }
    void SetRecord(const UpdateDescription& record) { m_record = record; }
    // Writes type, update_status, patch_ver and down_retry (mode 1 also filetime, mode 3 also targetfile)
    // into the document of the last Load and saves it to the path: 0 on success (also when a base element
    // is missing, which saves nothing), else the save's error number (EINVAL for a file Load refused).
    int32_t Write(int mode);

private:
    void Read();

    std::unique_ptr<TiXmlDocument> m_dom;
    std::string m_path;
    std::string m_refusedPath;  // a file Load left as it was
    UpdateDescription m_record;
};

}  // namespace kelo::tamsun
