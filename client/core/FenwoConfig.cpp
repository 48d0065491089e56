/*
 * Turns the settings into an XML tree and back. Load copies the elements it finds into the fields,
 * and Save builds a fresh document from the fields, so an element it does not know is gone after
 * the next write. Load has to run before the first save, or the defaults replace a file that was
 * not read yet. The setters that go through SetAndSave write at once, while RegisterHotKey,
 * RemoveProperty and ClearProperties leave the writing to a later save. The remembered pairs are
 * plain in memory and encrypted in the file.
 */
#include "client/core/FenwoConfig.h"

#include <fcntl.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "client/core/ClientHelpers.h"
#include "foundation/Cipher.h"
#include "foundation/FileHelpers.h"
#include "platform/BoundedFile.h"
#include "platform/HotKey.h"
#include "platform/ProgramPath.h"
#include "platform/Shell.h"
#include "protocol/XmlText.h"

namespace kelo {
namespace {

// Null both for a missing child and for one without text. The pointer belongs to the document and
// ends with it.
const char* ChildText(const TiXmlElement* parent, const char* name) {
    const TiXmlElement* child = parent->FirstChildElement(name);
    return child ? child->GetText() : nullptr;
}

// InsertEndChild stores a copy, so an element has to be complete before it goes into its parent;
// later changes would not reach the tree.
void AddNumber(TiXmlElement& root, const char* name, int value) {
    TiXmlElement element(name);
    element.InsertEndChild(TiXmlText(std::to_string(value)));
    root.InsertEndChild(element);
}

void AddCData(TiXmlElement& parent, const char* name, const std::string& text) {
    TiXmlElement element(name);
    TiXmlText data(text);
    // TinyXML writes a CDATA section without escaping and reads it back without condensing white
    // space, so the encrypted text returns unchanged.
    data.SetCDATA(true);
    element.InsertEndChild(data);
    parent.InsertEndChild(element);
}

// The bytes TinyXML writes for the document into a file.
std::string DocumentText(const TiXmlDocument& document) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&buffer, &size);
    if (!memory) return {};
    document.SaveFile(memory);
    // The stream sets buffer and size for good when it is closed, so the text is taken after
    // fclose. The buffer comes from malloc and is freed here.
    fclose(memory);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

}  // namespace

// Without a usable folder (one other users could change) there is no file: nothing is read or written.
CFenwoConfig::CFenwoConfig(std::string configFolder)
    : m_filePath(configFolder.empty() ? configFolder : std::move(configFolder) + "config.xml") {}

CFenwoConfig::~CFenwoConfig() {
    Save();
}

int CFenwoConfig::Load() {
    if (m_filePath.empty()) return 0;
    TiXmlDocument document;
    int read = 0;
    bool loaded = LoadXmlFileExact(document, m_filePath, &read);
    // A missing file (ENOENT) is the normal first start and may be created later; another error
    // blocks Save for the life of this object.
    m_fileRefused = read != 0 && read != ENOENT;
    ReportRefusedFile("configuration file", m_filePath, read, kMaxXmlBytes);
    if (!loaded) return 0;
    TiXmlElement* root = document.RootElement();
    if (!root || root->ValueStr() != "config") return 0;
    const std::pair<const char*, int*> switches[] = {
        {"topmost", &m_topmost},        {"auto_hideshell", &m_autoHideShell},
        {"auto_run", &m_autoRun},       {"auto_savepsd", &m_autoSavePassword},
        {"auto_updata", &m_autoUpdate}, {"auto_login", &m_autoLogin},
        {"hot_key", &m_hotKey},
    };
    for (const auto& [name, field] : switches) {
        const char* text = ChildText(root, name);
        // A missing or empty element keeps the field's default; text that is no number becomes 0
        // through atoi.
        if (text && *text) *field = atoi(text);
    }
    // The shortcut in the start-up folder decides, not the auto_run element: the user may have
    // removed or added it while the client was not running.
    m_autoRun = PathFileExists(GetStartupShortcutPath()) ? 1 : 0;
    if (const TiXmlElement* list = root->FirstChildElement("propertylist")) {
        for (const TiXmlElement* property = list->FirstChildElement("property"); property;
             property = property->NextSiblingElement("property")) {
            const char* name = ChildText(property, "name");
            const char* value = ChildText(property, "value");
            if (!name || !*name || !value || !*value) continue;
            std::string plainName, plainValue;
            // A pair that cannot be decrypted is left out, and the others are still read.
            if (DecryptConfigValue(name, plainName) != 0 || DecryptConfigValue(value, plainValue) != 0)
                continue;
            // Appending keeps the file's order, which is the newest pair first, as SetProperty
            // puts it there.
            m_properties.emplace_back(plainName, plainValue);
        }
    }
    return 1;
}

int CFenwoConfig::Save() {
    // A file refused at loading may be someone's: it stays as it is.
    if (m_filePath.empty() || m_fileRefused) return 0;
    TiXmlDocument document;
    TiXmlElement root("config");
    AddNumber(root, "topmost", m_topmost);
    AddNumber(root, "auto_hideshell", m_autoHideShell);
    AddNumber(root, "auto_run", m_autoRun);
    AddNumber(root, "auto_savepsd", m_autoSavePassword);
    AddNumber(root, "auto_updata", m_autoUpdate);
    AddNumber(root, "auto_login", m_autoLogin);
    AddNumber(root, "hot_key", m_hotKey);
    TiXmlElement list("propertylist");
    for (const auto& [name, value] : m_properties) {
        std::string storedName, storedValue;
        EncryptConfigValue(name, storedName);
        EncryptConfigValue(value, storedValue);
        TiXmlElement property("property");
        AddCData(property, "name", storedName);
        AddCData(property, "value", storedValue);
        list.InsertEndChild(property);
    }
    root.InsertEndChild(list);
    document.InsertEndChild(root);
    // 0600: the remembered pairs may hold passwords.
    std::string text = DocumentText(document);
    // An empty text means the memory stream gave nothing, and is reported as ENOMEM rather than
    // written over the existing file.
    int error = text.empty() ? ENOMEM : WriteFileAtomically(m_filePath, text, 0600);
    if (error && m_saveFailed) m_saveFailed(m_filePath, error);
    return error ? 0 : 1;
}

void CFenwoConfig::SetAndSave(int& field, int value) {
    // An unchanged value costs no write to the disk. A failed write reaches the caller through the
    // save failure handler alone, and the new value stays in the field.
    if (field == value) return;
    field = value;
    Save();
}

void CFenwoConfig::SetTopmost(int value) {
    SetAndSave(m_topmost, value);
}

void CFenwoConfig::SetAutoHideShell(int value) {
    SetAndSave(m_autoHideShell, value);
}

// The switch takes effect in SetProperty, which stores an empty value while it is 0.
void CFenwoConfig::SetAutoSavePassword(int value) {
    SetAndSave(m_autoSavePassword, value);
}

void CFenwoConfig::SetAutoLogin(int value) {
    SetAndSave(m_autoLogin, value);
}

void CFenwoConfig::SetAutoRun(int value) {
    // An unchanged value leaves the shortcut alone too. Otherwise the shortcut is brought in line
    // first, because Load takes the setting from it.
    if (m_autoRun == value) return;
    m_autoRun = value;
    std::string shortcut = GetStartupShortcutPath();
    if (!shortcut.empty()) {
        if (value != 0) {
            if (!PathFileExists(shortcut)) CreateShortcut(GetProgramPath(), shortcut);
        } else if (PathFileExists(shortcut)) {
            DeleteFile(shortcut);
        }
    }
    Save();
}

UINT CFenwoConfig::HotKeyModifiers(int hotKey) {
    UINT modifiers = 0;
    if (hotKey & 0x100) modifiers |= MOD_SHIFT;
    if (hotKey & 0x200) modifiers |= MOD_CONTROL;
    if (hotKey & 0x400) modifiers |= MOD_ALT;
    return modifiers;
}

// The low byte of the value is the key and bits 8 to 10 are the modifiers: 0x341 registers key
// 0x41 with Shift and Control. The former key is released first, since both use the same id, so
// after a failure no hot key is set. A value of 0 just releases and counts as success.
BOOL CFenwoConfig::RegisterHotKey(HWND window, int hotKey) {
    if (m_hotKey != 0 || m_hotKeyWindow) {
        kelo::UnregisterHotKey(m_hotKeyWindow, kHotKeyId);
        m_hotKey = 0;
        m_hotKeyWindow = nullptr;
    }
    if (hotKey == 0) return 1;
    bool ok =
        kelo::RegisterHotKey(window, kHotKeyId, HotKeyModifiers(hotKey), static_cast<UINT>(hotKey & 0xFF));
    if (ok) {
        m_hotKey = hotKey;
        m_hotKeyWindow = window;
    }
    return ok ? 1 : 0;
}

void CFenwoConfig::SetProperty(const std::string& name, const std::string& value) {
    if (name.empty()) return;
    // With password saving off the name is still remembered, with an empty value.
    std::string stored = m_autoSavePassword ? value : std::string();
    if (name.size() > static_cast<size_t>(kConfigValueSize) ||
        stored.size() > static_cast<size_t>(kConfigValueSize))
        return;
    // Removing and inserting at the front moves a known name to the top without a duplicate. With
    // five pairs stored, setting the third again reorders them, while a new name pushes out the
    // last, which was set longest ago.
    RemoveProperty(name);
    m_properties.insert(m_properties.begin(), {name, stored});
    while (m_properties.size() > kMaxProperties) m_properties.pop_back();
    Save();
}

void CFenwoConfig::GetProperty(const std::string& name, std::string& value) {
    // An unknown name gives an empty value, the same as a name stored without one.
    value.clear();
    for (const auto& [n, v] : m_properties) {
        if (n == name) {
            value = v;
            return;
        }
    }
}

// Changes the memory only, so that SetProperty can remove and insert with a single write. The
// return follows the erase at once because the iterator is no longer valid.
void CFenwoConfig::RemoveProperty(const std::string& name) {
    for (auto it = m_properties.begin(); it != m_properties.end(); ++it) {
        if (it->first == name) {
            m_properties.erase(it);
            return;
        }
    }
}

void CFenwoConfig::ClearProperties() {
    m_properties.clear();
}

}  // namespace kelo
