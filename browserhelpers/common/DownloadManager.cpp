/*
 * Runs the package downloads that a page asks for and passes its other requests to the client as
 * command texts. Download records a task in m_tasks, StartPendingDownloads gives waiting tasks a
 * thread, and OnDownloadComplete joins that thread, installs the package and starts what still
 * waits. While a transfer runs, its status and progress are stored in the task and passed to the
 * reports object. m_lock guards the task map, but it is released before joining a thread,
 * messaging the client or calling the reports object, since these may lead back into the manager.
 */
#include "browserhelpers/common/DownloadManager.h"

#include <unistd.h>

#include <cstdio>

#include "browserhelpers/common/ClientMessaging.h"
#include "browserhelpers/common/DownloadTransfer.h"
#include "foundation/InstallPaths.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "protocol/LaunchString.h"
#include "protocol/WidgetPackage.h"

namespace kelo {
namespace {

constexpr char kClientKey[] = "SOFTWARE\\Kelo\\KeloFenwo";
constexpr size_t kValueBytes = 260;
// Further tasks stay in m_tasks without a thread until a completion frees a place.
constexpr int32_t kMaxTransfers = 3;

bool ReadClientValue(const char* name, std::string& out) {
    auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, kClientKey, KEY_READ);
    return key && key->QueryString(name, out, kValueBytes);
}

std::string Text(const char* value) {
    return value ? value : "";
}

// Page values are checked here, where they enter. An id or a user id becomes part of a file name or of a
// command field: no separators, no "..", no '|', no control characters. Empty is allowed where the
// operation passes an empty value on.
bool IsSafeName(const std::string& value, bool emptyAllowed) {
    return value.empty() ? emptyAllowed : IsSafeWidgetId(value);
}

bool FileExists(const std::string& path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

}  // namespace

CDownloadManager::CDownloadManager(IDownloadReports* reports) : m_reports(reports) {}

CDownloadManager::~CDownloadManager() {
    // Each transfer's callback holds a pointer to this manager, so the threads have to end before
    // the members go.
    StopAllDownloads();
}

// Gives result 0 for a download that is queued, started or not needed, 1 when the client answers
// -1 to the offer, 2 without usable folders, and 3 when the list is full or no client runs.
// Refused values return before anything is stopped or sent.
PageCall CDownloadManager::Download(const char* url, const char* id, const char* version, const char* userId,
                                    int32_t& result) {
    const std::string widgetId = Text(id);
    const std::string user = Text(userId);
    if (!IsWebAddress(Text(url)) || !IsSafeName(widgetId, false) || !IsSafeName(user, true) ||
        !IsSafeLaunchValue(Text(version)))
        return PageCall::kRefused;

    // An earlier task of the same id ends first, even if the new request is then turned down
    // below.
    StopDownload(widgetId);
    // Positive means a full list, but also no client window, for which SendToClient answers 1.
    if (SendToClient(ListFullCommand(user)) > 0) {
        result = 3;
        return PageCall::kDone;
    }
    std::string folder;
    // The package is written and renamed in the client's folders: never in ones another user could change.
    if (!GetInstallDir(folder) || GuardedInstallFolder(folder + "tmp", "temporary folder").empty() ||
        GuardedInstallFolder(folder + "widgets", "package folder").empty()) {
        result = 2;
        return PageCall::kDone;
    }
    auto task = std::make_unique<DownloadTask>();
    task->id = widgetId;
    task->url = Text(url);
    task->version = Text(version);
    task->userId = user;
    task->packagePath = folder + "widgets/" + widgetId + ".fenwo";
    task->tempPath = folder + "tmp/" + widgetId + ".fenwo.tmp";
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Tells this task from an earlier one of the same id: if a completion with serial 4
        // arrives after the id was requested again as 5, OnDownloadComplete ignores it.
        task->serial = m_nextSerial++;
        m_tasks[widgetId] = std::move(task);
    }

    // Looks the path up in m_tasks, so the task has to be recorded before this question. An answer
    // other than -1 and 0 falls through to a normal transfer.
    if (IsPackagePresent(widgetId)) {
        int32_t answer = SendToClient(OfferCommand(widgetId, userId ? &user : nullptr, Text(version)));
        if (answer == -1) {
            result = 1;
            return PageCall::kDone;
        }
        if (answer == 0) {
            result = 0;
            std::unique_lock<std::mutex> hold(m_lock);
            auto it = m_tasks.find(widgetId);
            if (it != m_tasks.end()) {
                it->second->finished = 1;
                // Finish takes m_lock itself, and a std::mutex cannot be locked twice by one
                // thread.
                hold.unlock();
                Finish(*it->second, kDownloadDone);
            }
            return PageCall::kDone;
        }
    }
    StartPendingDownloads();
    result = 0;
    return PageCall::kDone;
}

PageCall CDownloadManager::Cancel(const char* id) {
    const std::string widgetId = Text(id);
    if (!IsSafeName(widgetId, true)) return PageCall::kRefused;
    DownloadTask* task = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tasks.find(widgetId);
        if (it != m_tasks.end()) task = it->second.get();
    }
    // An unknown id skips this block, but the client is still told to cancel, as it may know the
    // widget from elsewhere.
    if (task) {
        if (task->thread.joinable()) {
            task->signal->Cancel();
            // Joined without m_lock: the status and progress setters take it, so a transfer
            // calling one of them as it ends would wait forever on a join made under the lock.
            task->thread.join();
            --m_runningCount;
        }
        // Comes after the join, when nothing writes the file any more, and before the erase,
        // because the path is read from the task.
        DeleteTempFile(widgetId);
        std::lock_guard<std::mutex> hold(m_lock);
        m_tasks.erase(widgetId);
    }
    SendToClient(CancelCommand(widgetId));
    return PageCall::kDone;
}

// Returns false and leaves out unwritten for an unknown id. A null id counts as empty, which
// Download refuses, so it is not found either.
bool CDownloadManager::GetProgress(const char* id, int32_t& out) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_tasks.find(Text(id));
    if (it == m_tasks.end()) return false;
    out = it->second->progress;
    return true;
}

PageCall CDownloadManager::Execute(const char* id, const char* userId, int32_t& answer) {
    // Null is a missing argument, while an empty id is let through to the client.
    if (!id) return PageCall::kMissing;
    const std::string user = Text(userId);
    if (!IsSafeName(id, true) || !IsSafeName(user, true)) return PageCall::kRefused;
    answer = SendToClient(StartCommand(id, user));
    return PageCall::kDone;
}

bool CDownloadManager::GetStatus(const char* id, int32_t& out) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_tasks.find(Text(id));
    if (it == m_tasks.end()) return false;
    out = it->second->status;
    return true;
}

// Says that the task is over, not that it succeeded; GetStatus tells the two apart.
bool CDownloadManager::Finished(const char* id, int32_t& out) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_tasks.find(Text(id));
    if (it == m_tasks.end()) return false;
    out = static_cast<int32_t>(it->second->finished);
    return true;
}

int32_t CDownloadManager::GetClientStatus() {
    std::string folder;
    if (!GetInstallDir(folder)) return 2;
    return FindClientWindow() ? 0 : 1;
}

bool CDownloadManager::GetUserID(std::string& out) {
    return ReadClientValue("Current_UID", out);
}

PageCall CDownloadManager::UpdateListTime(const char* userId, int64_t time) {
    if (!userId) return PageCall::kMissing;
    if (!IsSafeName(userId, true)) return PageCall::kRefused;
    SendToClient(ListTimeCommand(userId, time));
    return PageCall::kDone;
}

// Keeps the folder after the first successful read, so later registry changes are not seen by this
// object. A failure is not kept, and the next call reads again.
bool CDownloadManager::GetInstallDir(std::string& out) {
    if (m_installDir.empty()) {
        std::string value;
        // An empty value counts as missing: it would put every path below the browser's working folder.
        if (!ReadClientValue("Install_Dir", value) || value.empty()) return false;
        // Paths are built by plain joining, so the folder must end in a separator: "/opt/kelo"
        // becomes "/opt/kelo/".
        if (value.back() != '\\' && value.back() != '/') value += '/';
        m_installDir = value;
    }
    out = m_installDir;
    return true;
}

void CDownloadManager::StartPendingDownloads() {
    if (m_runningCount >= kMaxTransfers) return;
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [id, task] : m_tasks) {
        // Skips tasks that are over and those whose thread has not been joined yet; what remains
        // is waiting.
        if (task->finished || task->thread.joinable()) continue;
        auto record = std::make_unique<DownloadStartRecord>();
        record->url = task->url;
        record->tempPath = task->tempPath;
        record->callback = std::make_unique<CDownloadBindStatusCallback>(this, id);
        record->task = DownloadCompletion{id, task->serial};
        record->hostWindow = m_hostWindow;
        // Set before the thread starts, so a joinable task has a signal, which Cancel and the stop
        // methods rely on. Task and transfer share it, and it lasts until both let go.
        task->signal = std::make_shared<TransferSignal>();
        record->signal = task->signal;
        task->thread = std::thread(DownloadThreadProc, std::move(record));
        // With two transfers running, one more is started and the loop ends at 3.
        if (++m_runningCount >= kMaxTransfers) break;
    }
}

// Joins the transfer's thread, so it must not be called on that thread.
void CDownloadManager::OnDownloadComplete(const DownloadCompletion& completion) {
    DownloadTask* task = nullptr;
    std::thread worker;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tasks.find(completion.id);
        // A task stopped meanwhile, or a later task of the same id: not this transfer's.
        if (it == m_tasks.end() || it->second->serial != completion.serial) return;
        task = it->second.get();
        // Taking the thread out and setting finished under one lock keeps StartPendingDownloads
        // from starting the task again, and a later stop from joining or counting it twice.
        worker = std::move(task->thread);
        task->finished = 1;
    }
    if (worker.joinable()) worker.join();
    --m_runningCount;

    // Stays a failure unless the file arrived, reads as a package, could be moved and got a
    // positive answer from the client.
    int32_t result = kDownloadFailed;
    if (FileExists(task->tempPath)) {
        // Only a package the client can read goes into its package folder.
        WidgetInfo read;
        // The move puts the whole file in place in one step and replaces an older package of the
        // same id.
        if (ReadWidgetPackage(&read, task->tempPath.c_str(), 0, 0) == kPackageRead &&
            rename(task->tempPath.c_str(), task->packagePath.c_str()) == 0) {
            int32_t answer =
                SendToClient(InstallCommand(task->id, task->userId, task->version, task->packagePath));
            // 1 installed, or no client window (the package waits in the folder); 0 refused; -1 the
            // client could not read the command, which is no installation either.
            if (answer > 0) {
                result = kDownloadDone;
            } else if (m_deleteRefusedPackage) {
                unlink(task->packagePath.c_str());
            }
        }
        // After a successful move the name is gone and this does nothing; otherwise it removes the
        // file that was not accepted.
        unlink(task->tempPath.c_str());
    }
    Finish(*task, result);
    StartPendingDownloads();
}

void CDownloadManager::Finish(DownloadTask& task, int32_t result) {
    std::string id;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Progress ends at 100 or 0, so a transfer that failed halfway does not keep its last
        // value.
        task.progress = result == kDownloadDone ? 100 : 0;
        task.status = result;
        // Copied because a handler may cancel this very id, which destroys the task while the
        // report is still running.
        id = task.id;
    }
    // The page may call back from its handler; the task is not touched after this.
    if (m_reports) m_reports->OnTaskFinish(result, id);
}

// Does what Cancel does to the thread and the task, but sends nothing to the client.
void CDownloadManager::StopDownload(const std::string& id) {
    DownloadTask* task = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tasks.find(id);
        if (it == m_tasks.end()) return;
        task = it->second.get();
    }
    if (task->thread.joinable()) {
        // The stop wakes the transfer, which ends at once: there is no thread to kill.
        task->signal->Cancel();
        task->thread.join();
        --m_runningCount;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_tasks.erase(id);
}

void CDownloadManager::StopAllDownloads() {
    // Signals all transfers before joining the first, so they end side by side and not one after
    // another.
    for (auto& [id, task] : m_tasks)
        if (task->thread.joinable()) task->signal->Cancel();
    for (auto& [id, task] : m_tasks)
        if (task->thread.joinable()) task->thread.join();
    std::lock_guard<std::mutex> hold(m_lock);
    m_tasks.clear();
    m_runningCount = 0;
}

void CDownloadManager::SetTaskStatus(const std::string& id, int32_t status) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tasks.find(id);
        // A task that is already gone is neither changed nor reported.
        if (it == m_tasks.end()) return;
        it->second->status = status;
    }
    if (m_reports) m_reports->OnTaskStatus(status, id);
}

void CDownloadManager::SetTaskProgress(const std::string& id, uint64_t done, uint64_t total) {
    // A total of 0 leaves nothing to divide by, so no progress is reported.
    if (total == 0) return;
    // Multiplies first, as done / total would be 0 until the end: 16384 of 32768 gives 50.
    // Rounding down keeps 100 for a complete transfer.
    int32_t progress = static_cast<int32_t>(done * 100 / total);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tasks.find(id);
        if (it == m_tasks.end()) return;
        it->second->progress = progress;
    }
    if (m_reports) m_reports->OnTaskProgress(progress, id);
}

int CDownloadManager::IsCancelled(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_tasks.find(id);
    // A task without a signal has not been started, so there is nothing to cancel yet.
    if (it == m_tasks.end() || !it->second->signal) return 0;
    return it->second->signal->Cancelled() ? 1 : 0;
}

bool CDownloadManager::IsPackagePresent(const std::string& id) {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tasks.find(id);
        if (it == m_tasks.end()) return false;
        // The path is copied so that the file system is asked without holding the lock.
        path = it->second->packagePath;
    }
    return FileExists(path);
}

void CDownloadManager::DeleteTempFile(const std::string& id) {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tasks.find(id);
        if (it == m_tasks.end()) return;
        path = it->second->tempPath;
    }
    if (FileExists(path)) unlink(path.c_str());
}

// Stays true after the transfer has ended until its thread is joined or taken over by
// OnDownloadComplete.
bool CDownloadManager::HasThread(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_tasks.find(id);
    return it != m_tasks.end() && it->second->thread.joinable();
}

}  // namespace kelo
