/*
 * Asks the web service for a build number and passes it to the update library. CheckForUpdate
 * makes a hidden window and starts the query; its completion posts a message to that window, so
 * OnAnswer runs on the thread that made the window. OnAnswer acts once, then gives the library the
 * product code before asking it to check. InstallNewVersion is a separate path that does not use
 * the query.
 */
#include "client/net/FenwoUpdate.h"

#include <cctype>
#include <climits>
#include <utility>

#include "client/net/HttpReqBuffer.h"
#include "client/net/SignInRequests.h"
#include "platform/MessageWindow.h"
#include "platform/ProgramPath.h"
#include "platform/Shell.h"
#include "platform/Trace.h"
#include "update/library/Tamsun.h"

namespace kelo {
namespace {

constexpr UINT WM_VERSION_ANSWER = WM_USER + 1;
constexpr const char* kQueryHeaders =
    "User-Agent: KeloWidget Downloader\r\nPragma: no-cache\r\nCache-Control: no-cache";

}  // namespace

// The one-shot GET of the query; its end is posted to the binding's window.
class FenwoUpdate::VersionQuery final : public CHttpReqBuffer {
public:
    explicit VersionQuery(HWND window) : m_window(window) {}
    // Stopping here, and not just in the base class, ends the transfer while m_window and this
    // class's OnComplete still exist.
    ~VersionQuery() override { Stop(); }
    void OnComplete(int complete, const char* url) override {
        CHttpReqBuffer::OnComplete(complete, url);
        PostMessage(m_window, WM_VERSION_ANSWER, 0, 0);
    }

private:
    HWND m_window;
};

// Gives -1 for " -1\n", 12 for "12a" and 0 for an empty body.
int32_t ReadAnnouncedBuild(const std::string& body) {
    size_t at = 0;
    while (at < body.size() && isspace(static_cast<unsigned char>(body[at]))) ++at;
    bool negative = false;
    if (at < body.size() && (body[at] == '-' || body[at] == '+')) negative = body[at++] == '-';
    long long value = 0;
    for (; at < body.size() && isdigit(static_cast<unsigned char>(body[at])); ++at) {
        value = value * 10 + (body[at] - '0');
        // Capping at each digit keeps the next multiplication within long long, however many
        // digits follow.
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::string FenwoUpdate::QueryAddress() {
    return ManagerPageAddress() + "?cmd=agentversion";
}

FenwoUpdate::FenwoUpdate(const std::string& libraryName, std::string updaterFolder)
    : m_library(DynamicLibrary::Load(libraryName)), m_updaterFolder(std::move(updaterFolder)) {
    if (!m_library) Trace("update: %s", DynamicLibrary::LastError().c_str());
}

FenwoUpdate::~FenwoUpdate() {
    // The query goes before the window it posts to, and both before the library is released.
    m_query.reset();
    m_window.reset();
    if (m_library) {
        if (auto release = reinterpret_cast<tamsun::ReleaseProc>(m_library->GetProcAddress("Release")))
            release(tamsun::kClientReleaseReason);
        m_library.reset();
    }
}

void FenwoUpdate::CheckForUpdate(HWND) {
    // An existing query makes a repeated call do nothing; when the window could not be created
    // there is none yet, so a later call tries again.
    if (m_query) return;
    m_window = std::make_unique<MessageWindow>();
    m_window->OnMessage(WM_VERSION_ANSWER, [this](WPARAM, LPARAM) -> LRESULT {
        OnAnswer();
        return 0;
    });
    if (!m_window->Create("FenwoUpdate", "")) return;
    m_query = std::make_unique<VersionQuery>(m_window->GetHwnd());
    // A request that cannot start posts the same message, so OnAnswer still runs and Answered()
    // becomes true.
    if (!m_query->Request(QueryAddress().c_str(), kQueryHeaders, nullptr, 0))
        PostMessage(m_window->GetHwnd(), WM_VERSION_ANSWER, 0, 0);
}

void FenwoUpdate::OnAnswer() {
    if (!m_query || m_answered) return;
    m_answered = true;
    // The transfer is stopped before its body is read.
    m_query->Stop();
    m_build = ReadAnnouncedBuild(m_query->Body());
    Trace("update: the web service announces build %d", m_build);
    if (m_build == -1 || !m_library) return;
    auto setPrjCode = reinterpret_cast<tamsun::SetPrjCodeProc>(m_library->GetProcAddress("SetPrjCode"));
    if (!setPrjCode) return;
    setPrjCode(tamsun::kProductCode);
    auto checkUpdate = reinterpret_cast<tamsun::CheckUpdateProc>(m_library->GetProcAddress("CheckUpdate"));
    if (!checkUpdate) return;
    checkUpdate(&m_build, kClientVersion, tamsun::kProductCode);
}

bool FenwoUpdate::InstallNewVersion() {
    if (!m_library) m_library = DynamicLibrary::Load(tamsun::kLibraryName);
    if (!m_library) return false;
    auto setPrjCode = reinterpret_cast<tamsun::SetPrjCodeProc>(m_library->GetProcAddress("SetPrjCode"));
    auto setup = reinterpret_cast<tamsun::SetupNewVersionProc>(m_library->GetProcAddress("SetupNewVersion"));
    if (!setPrjCode || !setup) return false;
    setPrjCode(tamsun::kProductCode);
    // A setup result of 0 means failure, and the updater is then not started.
    if (setup() == 0) return false;
    const std::string folder = m_updaterFolder.empty() ? GetProgramFolder() : m_updaterFolder;
    SpawnDetached({folder + NativeModuleName("Zentor.exe"), "install", std::to_string(tamsun::kProductCode)});
    return true;
}

std::unique_ptr<IUpdate> MakeUpdateBinding() {
    return std::make_unique<FenwoUpdate>();
}

}  // namespace kelo
