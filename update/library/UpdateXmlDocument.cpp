/*
 * Loads an update description into a TinyXML tree and a plain record, writes selected record
 * fields back, and compares version numbers. Load parses the file, keeps the tree and has Read
 * fill the record from it; callers change the record, and Write copies a few fields into the kept
 * tree and saves that. Elements the record does not know therefore survive a save, and a Write
 * needs an earlier successful Load. The version functions stand apart and work on text alone.
 */
#include "update/library/UpdateXmlDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>

#include "platform/BoundedFile.h"
#include "protocol/XmlText.h"

namespace kelo::tamsun {
namespace {

// A dot counts at index 260 at the latest.
constexpr size_t kDotSearchLimit = 261;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The element's text as the description's readers take it: its texts joined, trimmed.
std::string TextOf(const TiXmlElement* element) {
    std::string text;
    ElementText(element, text);
    return Trim(text);
}

// Looks only at direct children of an `update` root. With another root every lookup gives null, so
// Load still succeeds but Read leaves the record at its defaults.
const TiXmlElement* Select(const TiXmlDocument& dom, const char* name) {
    const TiXmlElement* root = dom.RootElement();
    if (!root || root->ValueStr() != "update") return nullptr;
    return root->FirstChildElement(name);
}

// Every element of the name in document order.
void CollectByName(const TiXmlNode* node, const char* name, std::vector<const TiXmlElement*>& out) {
    // Each element is added before its descendants are searched, which gives document order at
    // whatever depth the name occurs.
    for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (e->ValueStr() == name) out.push_back(e);
        CollectByName(e, name, out);
    }
}

bool SetElementText(TiXmlElement* element, const std::string& text) {
    if (!element) return false;
    // Clear drops all children, so text split over several nodes or nested elements is replaced as
    // a whole. The element then owns the new text node.
    element->Clear();
    element->LinkEndChild(new TiXmlText(text));
    return true;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old document or the new one. Being in the same directory keeps the rename within one
// file system, and the process id keeps two processes from sharing a temporary file.
int32_t SaveAtomically(const TiXmlDocument& dom, const std::string& path) {
    TiXmlPrinter printer;
    dom.Accept(&printer);
    std::string temp = path + ".save" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string& text = printer.Str();
    int32_t error = 0;
    // A short write counts as a failure too; it may leave errno at 0, hence EIO.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = errno ? errno : EIO;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    // The error number is already stored, so unlink cannot overwrite it.
    if (error) unlink(temp.c_str());
    return error;
}

}  // namespace

uint32_t LeadingNumber(const std::string& text) {
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // Unsigned arithmetic wraps modulo 2^32 on long digit runs instead of being undefined.
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return value;
}

void SplitVersion(const std::string& version, std::string& major, std::string& minor) {
    size_t first = version.find('.');
    if (first == std::string::npos) {
        major = minor = version;
        return;
    }
    size_t last = version.rfind('.');
    major = version.substr(0, first);
    // For "6.10.360" the dots are at 1 and 4, so the minor part is the two characters from index
    // 2, "10". With a single dot, as in "6.11", the rest of the text is taken.
    minor = last == first ? version.substr(first + 1) : version.substr(first + 1, last - first - 1);
}

void SplitPublishedVersion(const std::string& mainVer, std::string& major, std::string& minor) {
    size_t dot = mainVer.find('.');
    if (dot != std::string::npos && dot < kDotSearchLimit) {
        SplitVersion(mainVer, major, minor);
        return;
    }
    major.clear();
    // Without an early dot the first character is dropped: "17" gives the minor part "7", and a
    // text of one character gives two empty parts, which count as 0.
    if (mainVer.size() < 2) {
        minor.clear();
        return;
    }
    size_t last = mainVer.rfind('.');
    minor = last == std::string::npos || last < 1 ? mainVer.substr(1) : mainVer.substr(1, last - 1);
}

int32_t CompareVersionNumbers(const std::string& installedMajor, const std::string& installedMinor,
                              const std::string& publishedMainVer) {
    // Major times 10000 plus minor: "6.10.360" gives 60010 and "6.11" gives 60011, so the result
    // is 1. The order holds as long as minor numbers stay below 10000.
    uint32_t installed = LeadingNumber(installedMajor) * 10000u + LeadingNumber(installedMinor);
    std::string major, minor;
    SplitPublishedVersion(publishedMainVer, major, minor);
    uint32_t published = LeadingNumber(major) * 10000u + LeadingNumber(minor);
    if (installed < published) return 1;
    if (installed > published) return -1;
    return 0;
}

CUpdateXmlDocument::CUpdateXmlDocument() = default;
CUpdateXmlDocument::~CUpdateXmlDocument() = default;

int32_t CUpdateXmlDocument::Load() {
    std::string text;
    int read = ReadBoundedFile(m_path, kMaxXmlBytes, text);
    // A missing file is an ordinary failure: it is not reported, and it lifts an earlier refusal
    // of the same path, since nothing is left there to protect.
    if (read != 0 && read != ENOENT) {
        // A FIFO, a device, a huge file: not a description, and not the library's to remove.
        ReportRefusedFile("update description", m_path, read, kMaxXmlBytes);
        m_refusedPath = m_path;
    } else if (m_refusedPath == m_path) {
        m_refusedPath.clear();
    }
    if (read != 0) return -1;
    size_t begin = 0;
    while (begin < text.size() && IsSpace(text[begin])) ++begin;
    size_t end = begin;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    auto dom = std::make_unique<TiXmlDocument>();
    // The first word, up to white space, must be exactly "<?xml". An empty file has no such word
    // and is deleted like other malformed text.
    if (text.compare(begin, end - begin, "<?xml") != 0 || !ParseXmlExact(*dom, text)) {
        unlink(m_path.c_str());
        return -1;
    }
    // The tree is replaced only after a successful parse, so a failed Load leaves the previous
    // tree and record in step.
    m_dom = std::move(dom);
    Read();
    return 0;
}

void CUpdateXmlDocument::Read() {
    // Starting from a fresh record keeps values of an earlier file from showing through where this
    // one has no element.
    m_record = UpdateDescription{};
    m_record.update_status = m_record.down_retry = m_record.update_code = "0";
    const TiXmlDocument& dom = *m_dom;
    struct Field {
        const char* name;
        std::string UpdateDescription::*field;
    };
    const Field first[] = {
        {"update_code", &UpdateDescription::update_code},
        {"module", &UpdateDescription::module},
        {"type", &UpdateDescription::type},
        {"main_ver", &UpdateDescription::main_ver},
        {"patch_ver", &UpdateDescription::patch_ver},
        {"update_status", &UpdateDescription::update_status},
        {"mainfile", &UpdateDescription::mainfile},
        {"patchfile", &UpdateDescription::patchfile},
    };
    // The order of this table matters: the first missing element ends the reading, and everything
    // after it, the optional fields and notes included, keeps its default.
    for (const Field& f : first) {
        const TiXmlElement* e = Select(dom, f.name);
        if (!e) return;
        m_record.*f.field = TextOf(e);
    }
    const Field optional[] = {
        {"mainfile_md5", &UpdateDescription::mainfile_md5},
        {"patchfile_md5", &UpdateDescription::patchfile_md5},
        {"mainfile_sig", &UpdateDescription::mainfile_sig},
        {"patchfile_sig", &UpdateDescription::patchfile_sig},
    };
    for (const Field& f : optional)
        if (const TiXmlElement* e = Select(dom, f.name)) m_record.*f.field = TextOf(e);
    const Field second[] = {
        {"localfile", &UpdateDescription::localfile},
        {"down_retry", &UpdateDescription::down_retry},
    };
    for (const Field& f : second) {
        const TiXmlElement* e = Select(dom, f.name);
        if (!e) return;
        m_record.*f.field = TextOf(e);
    }
    std::vector<const TiXmlElement*> hints, from, to, content;
    CollectByName(&dom, "hint", hints);
    CollectByName(&dom, "patchfrom", from);
    CollectByName(&dom, "patchto", to);
    CollectByName(&dom, "content", content);
    // The lists are matched by position over the whole document, not within each hint, and the
    // number of hints caps them. Two hints with one content give two patchFrom entries and one
    // content entry, so check each list's own size before indexing.
    for (size_t i = 0; i < hints.size(); ++i) {
        if (i < from.size()) m_record.patchFrom.push_back(TextOf(from[i]));
        if (i < to.size()) m_record.patchTo.push_back(TextOf(to[i]));
        if (i < content.size()) m_record.content.push_back(TextOf(content[i]));
    }
    if (const TiXmlElement* e = Select(dom, "filetime")) m_record.filetime = TextOf(e);
    if (const TiXmlElement* e = Select(dom, "targetfile")) m_record.targetfile = TextOf(e);
}

int32_t CUpdateXmlDocument::Write(int mode) {
    if (!m_dom) return 0;
    TiXmlElement* root = m_dom->RootElement();
    if (!root || root->ValueStr() != "update") return 0;
    const std::pair<const char*, const std::string*> base[] = {
        {"type", &m_record.type},
        {"update_status", &m_record.update_status},
        {"patch_ver", &m_record.patch_ver},
        {"down_retry", &m_record.down_retry},
    };
    // These elements must already exist; unlike the mode element below, they are not created.
    for (const auto& [name, value] : base)
        if (!SetElementText(root->FirstChildElement(name), *value)) return 0;
    const char* extraName = mode == 1 ? "filetime" : mode == 3 ? "targetfile" : nullptr;
    if (extraName) {
        const std::string& value = mode == 1 ? m_record.filetime : m_record.targetfile;
        TiXmlElement* extra = root->FirstChildElement(extraName);
        // The root takes ownership of the new element, and LinkEndChild returns the linked node.
        // Later writes find it and replace its text instead of adding a second one.
        if (!extra) extra = static_cast<TiXmlElement*>(root->LinkEndChild(new TiXmlElement(extraName)));
        SetElementText(extra, value);
    }
    // The tree may come from another path: load one file, set the path to a refused one, and this
    // check keeps the save from replacing it.
    if (m_path == m_refusedPath) return EINVAL;
    // The save replaces the file by a new one of mode 0600, whatever the old one's mode was.
    return SaveAtomically(*m_dom, m_path);
}

}  // namespace kelo::tamsun
