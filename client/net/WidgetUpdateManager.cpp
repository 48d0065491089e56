/*
 * Turns widget operations into HTTP transfers on one queue and their outcomes into results for the
 * callback. A request method makes a context, which travels with the transfer: OnPrepare
 * configures the client from it, OnEvent collects the reply or tracks the package, and
 * OnFreeContext releases it. Downloads end in FinishPackage, which checks the temporary file
 * before it replaces the installed one. m_reportLock guards the epoch and the closing flag that
 * decide whether a result still goes out, while m_lock guards the live contexts and download ids.
 * Stopping changes the epoch or flag first and the queue second, with neither lock held while the
 * queue stops.
 */
#include "client/net/WidgetUpdateManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>

#include "foundation/Encoding.h"
#include "foundation/FileHelpers.h"
#include "foundation/InstallPaths.h"
#include "platform/Settings.h"
#include "platform/Trace.h"
#include "protocol/WidgetInfo.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

namespace kelo {
namespace {

constexpr const char* kDefaultSite = "127.0.0.1:8780";

// The kinds whose methods fill context->fields. OnPrepare adds form fields for these alone, so a
// new POST kind must be listed here or its fields are not sent.
bool IsPostKind(int32_t kind) {
    return kind == kRequestSetContext || kind == kRequestSetConfig || kind == kRequestSetWidgetConfig;
}

// Decides in OnPrepare and OnEvent whether a transfer is handled as a package file or as a reply
// collected in the context.
bool IsDownloadKind(int32_t kind) {
    return kind == kRequestDownload || kind == kRequestDownloadUpdate;
}

bool KeepInQuery(unsigned char c) {
    // Takes an unsigned char so that bytes from 0x80 up compare as large values and are encoded,
    // not as negative ones.
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '"':
        case '#':
        case '%':
        case '&':
        case '+':
        case ',':
        case '<':
        case '>':
        case '=':
        case '?':
        case '[':
        case ']':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return false;
        default:
            return true;
    }
}

// Ids joined by ","; ids that may not go into a request are left out.
std::string JoinIds(const std::vector<std::string>& wids) {
    std::string out;
    // Cleared by the first id that is kept, not by the first in the list: a rejected id followed
    // by a and b gives "a,b" with no leading comma. A comma inside an id would become %2C, so it
    // cannot pass for a separator.
    bool first = true;
    for (const std::string& wid : wids) {
        if (!IsSafeWidgetId(wid)) continue;
        if (!first) out += ',';
        out += QueryValue(wid);
        first = false;
    }
    return out;
}

bool CopyFile(const std::string& from, const std::string& to) {
    // With an error code the copy reports failure as false instead of throwing.
    std::error_code ec;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// Puts the file at `from` in place of `to` in one step, so that `to` is always either the old or the
// new package. Across file systems the copy goes beside `to` first.
bool ReplaceFile(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    // Only a move between file systems can be helped by copying; any other error is final.
    if (errno != EXDEV) return false;
    std::string beside = TemporaryPathFor(to);
    if (!CopyFile(from, beside)) {
        unlink(beside.c_str());
        return false;
    }
    // Both names are now on one file system, so this rename replaces the target in one step.
    if (rename(beside.c_str(), to.c_str()) != 0) {
        unlink(beside.c_str());
        return false;
    }
    // The new package is already in place, so a failure to remove the source does not change the
    // result. On the failing paths the source is left to the caller.
    unlink(from.c_str());
    return true;
}

}  // namespace

std::string GetManagerPageUrl() {
    return "http://" + Settings::GetString("WebServiceSite", kDefaultSite) + "/manager/manager.php";
}

// Each encoded byte becomes % and two hex digits, high half first: a space (0x20) gives %20. Since
// % is itself encoded, text that is already encoded is encoded again, "%20" becoming "%2520", so
// pass raw values.
std::string QueryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (KeepInQuery(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Ids that fail IsSafeWidgetId are left out; with none left the text is "<widgets></widgets>".
std::string WidgetConfigText(const std::vector<std::string>& wids) {
    std::string text = "<widgets>";
    for (const std::string& wid : wids) {
        if (!IsSafeWidgetId(wid)) continue;
        text += "<item wid='" + XmlEscape(wid) + "'/>";
    }
    return text + "</widgets>";
}

// The manager is its own first callback, so m_callback is never null and Report needs no test for
// it.
CWidgetUpdateManager::CWidgetUpdateManager() : m_callback(this) {}

CWidgetUpdateManager::~CWidgetUpdateManager() {
    {
        // Taking the lock waits for a report under way; after that Report drops everything,
        // including the failures caused by the stop below.
        std::lock_guard<std::mutex> hold(m_reportLock);
        m_closing = true;
    }
    m_queue.StopAll();
    // A watchdog that outlived its stop still holds its transfer, and with it a context and this object
    // as callback: wait until the last of them is gone.
    std::unique_lock<std::mutex> hold(m_lock);
    m_contextsFreed.wait(hold, [this] { return m_contexts.empty(); });
}

void CWidgetUpdateManager::SetCallback(IWidgetDownloadCallBack* callback) {
    // Stored without m_reportLock, so it can be called from inside OnResult. A report already
    // under way still ends at the former callback.
    m_callback = callback ? callback : this;
}

void CWidgetUpdateManager::OnResult(WidgetRequestResult) {}

void CWidgetUpdateManager::Report(const WidgetRequestContext& context, WidgetRequestResult result) {
    Report(context.epoch, std::move(result));
}

void CWidgetUpdateManager::Report(uint64_t epoch, WidgetRequestResult result) {
    // Checked and reported under one lock: once StopAll has begun, a request made before it reports only
    // its failure, never a reply or progress that came too late (a transfer that outlived its stop).
    std::lock_guard<std::mutex> hold(m_reportLock);
    // A request made in epoch 0 and overtaken by one StopAll (epoch 1) may still report its
    // failure, so whoever waits for it sees it end.
    if (m_closing || (epoch != m_epoch && result.status != kRequestFailed)) return;
    // OnResult runs with m_reportLock held, so results arrive one at a time. Starting a request or
    // calling StopAll from inside it would lock the same mutex again and hang.
    m_callback.load()->OnResult(std::move(result));
}

WidgetRequestContext* CWidgetUpdateManager::NewContext(int32_t kind, const std::string& uid,
                                                       const std::string& wid) {
    auto* context = new WidgetRequestContext;  // out of memory raises, nothing is queued
    context->kind = kind;
    context->uid = uid;
    context->wid = wid;
    {
        std::lock_guard<std::mutex> hold(m_reportLock);
        // Taken when the request is made, so a StopAll that comes between here and the queueing
        // already makes it outdated.
        context->epoch = m_epoch;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_contexts.insert(context);
    return context;
}

// The pointer is looked up in the set before anything is read through it, so a second call for a
// context already freed returns without touching it.
void CWidgetUpdateManager::FreeContext(WidgetRequestContext* context) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A failed Add may already have freed it through its transfer.
    if (m_contexts.erase(context) == 0) return;
    delete context;
    // Notified with m_lock still held, so the destructor cannot wake and destroy the condition
    // variable during the call.
    if (m_contexts.empty()) m_contextsFreed.notify_all();
}

bool CWidgetUpdateManager::Queue(WidgetRequestContext* context, const std::string& url) {
    // No target path is given: the reply arrives in OnEvent block by block. Once Add has succeeded
    // the context may be freed on a transfer thread, so it is not touched again here.
    int queued = m_queue.Add(url.c_str(), nullptr, this, context);
    if (queued == -1) {
        FreeContext(context);
        return false;
    }
    return m_queue.Run();
}

// A return of 1 says only that the request is on its way; the reply text, or the failure, comes
// through the callback later.
int CWidgetUpdateManager::GetWidgetList(const std::string& uid, const std::string& tgc) {
    auto* context = NewContext(kRequestWidgetList, uid, "");
    std::string url =
        GetManagerPageUrl() + "?cmd=" + "get&uid=" + QueryValue(uid) + "&tgc=" + QueryValue(tgc);
    return Queue(context, url) ? 1 : 0;
}

int CWidgetUpdateManager::DeleteWidget(const std::string& wid, const std::string& uid, const std::string& tgc,
                                       const std::string& updatetime) {
    // A rejected id returns 0 and no result follows, unlike the downloads, which return 1.
    if (!IsSafeWidgetId(wid)) return 0;
    auto* context = NewContext(kRequestDelete, uid, wid);
    std::string url = GetManagerPageUrl() + "?cmd=" + "delete&wid=" + QueryValue(wid) +
                      "&uid=" + QueryValue(uid) + "&updatetime=" + QueryValue(updatetime) +
                      "&tgc=" + QueryValue(tgc);
    return Queue(context, url) ? 1 : 0;
}

int CWidgetUpdateManager::DeleteWidgets(const std::vector<std::string>& wids, const std::string& uid,
                                        const std::string& tgc, const std::string& updatetime) {
    // The result carries no widget id because the request concerns several. Rejected ids are
    // dropped by JoinIds, and if none is left the request still goes out with an empty wid.
    auto* context = NewContext(kRequestDeleteList, uid, "");
    std::string url = GetManagerPageUrl() + "?cmd=" + "delete" + "&uid=" + QueryValue(uid) +
                      "&tgc=" + QueryValue(tgc) + "&updatetime=" + QueryValue(updatetime) +
                      "&wid=" + JoinIds(wids);
    return Queue(context, url) ? 1 : 0;
}

int CWidgetUpdateManager::SetWidgetContext(const std::string& wid, const std::string& contextText,
                                           const std::string& uid, const std::string& tgc) {
    if (!IsSafeWidgetId(wid)) return 0;
    auto* context = NewContext(kRequestSetContext, uid, wid);
    // Filled before Queue, because a worker that is already running may call OnPrepare as soon as
    // the transfer is added. The values are not passed through QueryValue, which is for addresses.
    context->fields = {{"cmd", "set"}, {"wid", wid}, {"uid", uid}, {"tgc", tgc}, {"context", contextText}};
    return Queue(context, GetManagerPageUrl()) ? 1 : 0;
}

int CWidgetUpdateManager::QueryWidgets(const std::vector<std::string>& wids, const std::string& uid,
                                       const std::string& tgc) {
    auto* context = NewContext(kRequestQuery, uid, "");
    std::string url = GetManagerPageUrl() + "?cmd=" + "query&uid=" + QueryValue(uid) +
                      "&tgc=" + QueryValue(tgc) + "&wid=" + JoinIds(wids);
    return Queue(context, url) ? 1 : 0;
}

int CWidgetUpdateManager::GetMessages(const std::string& lasttime, const std::string& uid,
                                      const std::string& tgc) {
    auto* context = NewContext(kRequestMessages, uid, "");
    std::string url = GetManagerPageUrl() + "?cmd=" + "msg&uid=" + QueryValue(uid) +
                      "&tgc=" + QueryValue(tgc) + "&lasttime=" + QueryValue(lasttime);
    return Queue(context, url) ? 1 : 0;
}

int CWidgetUpdateManager::SetConfig(const std::string& contextText, const std::string& uid,
                                    const std::string& tgc) {
    // Sends the caller's text as it is, while SetWidgetConfig uses the same cmd but builds the
    // text from ids and encodes it as Base64.
    auto* context = NewContext(kRequestSetConfig, uid, "");
    context->fields = {{"cmd", "config"}, {"uid", uid}, {"tgc", tgc}, {"context", contextText}};
    return Queue(context, GetManagerPageUrl()) ? 1 : 0;
}

int CWidgetUpdateManager::SetWidgetConfig(const std::vector<std::string>& wids, const std::string& uid,
                                          const std::string& tgc) {
    auto* context = NewContext(kRequestSetWidgetConfig, uid, "");
    // For the single id 7 the encoded text is "<widgets><item wid='7'/></widgets>".
    context->fields = {
        {"cmd", "config"}, {"uid", uid}, {"tgc", tgc}, {"context", Base64Encode(WidgetConfigText(wids))}};
    return Queue(context, GetManagerPageUrl()) ? 1 : 0;
}

int CWidgetUpdateManager::DownloadWidget(const std::string& wid, const std::string& uid,
                                         const std::string& tgc) {
    return Download(kRequestDownload, wid, uid, tgc);
}

int CWidgetUpdateManager::DownloadWidgetUpdate(const std::string& wid, const std::string& uid,
                                               const std::string& tgc) {
    return Download(kRequestDownloadUpdate, wid, uid, tgc);
}

int CWidgetUpdateManager::Download(int32_t kind, const std::string& wid, const std::string& uid,
                                   const std::string& tgc) {
    // The id names files: one that could leave its folder is not asked for at all.
    if (!IsSafeWidgetId(wid)) return 1;
    // The file names below are appended directly to these folders, so both are expected to end in
    // a separator.
    std::string tempFolder, widgetsFolder;
    m_paths.GetTempFolder(tempFolder);
    m_paths.GetWidgetsFolder(widgetsFolder);
    auto* context = NewContext(kind, uid, wid);
    // Each request writes a file of its own, so two downloads of one widget never share one; its name tells
    // a later start whether it was left by a run that ended.
    context->tempPath = TemporaryPathFor(tempFolder + wid + ".fenwo");
    context->packagePath = widgetsFolder + wid + ".fenwo";
    std::string url = GetManagerPageUrl() + "?cmd=" + "download&wid=" + QueryValue(wid) +
                      "&uid=" + QueryValue(uid) + "&tgc=" + QueryValue(tgc);
    std::string target = context->tempPath;
    // Copied now because a failed Add may free the context, and the failure report below still
    // needs the epoch.
    const uint64_t epoch = context->epoch;
    // Folders another user could change are not used (GuardedInstallFolder): such a download fails.
    const bool usable = !tempFolder.empty() && !widgetsFolder.empty();
    // An unusable folder takes the same path as a refused transfer, without the queue being asked.
    int id = usable ? m_queue.Add(url.c_str(), target.c_str(), this, context) : -1;
    if (id == -1) {
        FreeContext(context);  // unless the failed Add freed it with its transfer
        // Reported like any download that failed: the widget service waits for every one to end.
        WidgetRequestResult failed;
        // Filled from the parameters, as the context is gone by now.
        failed.kind = kind;
        failed.wid = wid;
        failed.status = kRequestFailed;
        Report(epoch, std::move(failed));
        return 1;
    }
    context->requestId = id;  // the OnPrepare of a running worker reads other fields only
    // Update downloads are not recorded, so CancelDownload does not reach them. A later download
    // of the same widget overwrites the id, leaving the earlier one out of its reach too.
    if (m_queue.Run() && kind == kRequestDownload) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_downloadIds[wid] = id;
    }
    return 1;
}

int CWidgetUpdateManager::CancelDownload(const std::string& wid) {
    int id;
    {
        // The lock is held for the lookup alone. Stop waits for a transfer whose end goes through
        // FreeContext, which needs m_lock.
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_downloadIds.find(wid);
        if (it == m_downloadIds.end()) return 1;
        id = it->second;
    }
    auto transfer = m_queue.Find(id);
    // A transfer the queue no longer knows has nothing left to cancel, which counts as success, as
    // does a widget never downloaded.
    if (!transfer) return 1;
    return transfer->Stop() == -1 ? 0 : 1;
}

int CWidgetUpdateManager::StopAll() {
    {
        // The epoch is raised before the queue stops, so a reply completing during the stop is
        // already outdated. The lock is released first because transfers being stopped report
        // their failure through it.
        std::lock_guard<std::mutex> hold(m_reportLock);
        ++m_epoch;
    }
    m_queue.StopAll();
    return 1;
}

int CWidgetUpdateManager::StopAllAgain() {
    return StopAll();
}

bool CWidgetUpdateManager::OnPrepare(CHttpClient* client, CHttpDownloader* downloader, void* ctx) {
    auto* context = static_cast<WidgetRequestContext*>(ctx);
    // Target kind, size limit and method follow from the context's kind, so one handler serves all
    // requests.
    downloader->SetTargetKind(IsDownloadKind(context->kind) ? 1 : 0);
    // Replies kept in memory and packages each have their cap; past it the transfer fails.
    downloader->SetMaxBytes(IsDownloadKind(context->kind) ? MaxPackageBytes() : HttpMaxReplyBytes());
    if (IsPostKind(context->kind)) {
        client->SetUseUtf8(false);
        downloader->SetRequestMethod(CHttpClient::kFormPost);
        for (const auto& [name, value] : context->fields) client->AddFormField(name, value);
    } else {
        downloader->SetRequestMethod(CHttpClient::kGet);
    }
    return true;
}

bool CWidgetUpdateManager::OnHeader(int, const char*, CHttpDownloader*, void*) {
    return true;
}

bool CWidgetUpdateManager::OnFirstData(ReceivedBlock*, CHttpDownloader*, void*) {
    return true;
}

void CWidgetUpdateManager::OnFreeContext(CHttpDownloader*, void* ctx) {
    // May release the last context, which is what the destructor waits for.
    FreeContext(static_cast<WidgetRequestContext*>(ctx));
}

void CWidgetUpdateManager::OnEvent(int type, int, CHttpDownloader* downloader, void* ctx, void* data) {
    auto* context = static_cast<WidgetRequestContext*>(ctx);
    WidgetRequestResult result;
    result.kind = context->kind;
    // The list kinds and the whole-account requests leave wid empty in their results.
    if (context->kind == kRequestDelete || context->kind == kRequestSetContext ||
        IsDownloadKind(context->kind))
        result.wid = context->wid;
    if (type == kEventStarted || type == kEventHeaders) return;

    if (!IsDownloadKind(context->kind)) {
        if (type == kEventBlock) {
            auto* block = static_cast<ReceivedBlock*>(data);
            // Appended by count, so a reply may contain zero bytes.
            context->reply.append(block->data, static_cast<size_t>(block->count));
            return;
        }
        // Whatever is not a start, header, block or completion counts as failure here, and the
        // partial reply is not passed on.
        result.status = type == kEventComplete ? kRequestDone : kRequestFailed;
        if (type == kEventComplete) result.reply = context->reply;
        Report(*context, std::move(result));
        return;
    }

    if (type == kEventBlock) {
        int64_t length = downloader->GetContentLength();
        // Without a known length there is no percentage, and a zero would divide by zero below.
        if (length <= 0) return;
        result.status = kRequestProgress;
        // Computed in 64 bits: 30,000,000 of 40,000,000 bytes gives 75, though the product
        // 3,000,000,000 exceeds a 32-bit int. The result is rounded down.
        result.progress =
            static_cast<int32_t>(static_cast<int64_t>(downloader->GetReceived()) * 100 / length);
        Report(*context, std::move(result));
        return;
    }
    if (type == kEventComplete) {
        FinishPackage(downloader, context);
        return;
    }
    // The partial file is closed and removed; the installed package has not been touched.
    downloader->CloseTargetFile();
    unlink(context->tempPath.c_str());
    result.status = kRequestFailed;
    Report(*context, std::move(result));
}

void CWidgetUpdateManager::FinishPackage(CHttpDownloader* downloader, WidgetRequestContext* context) {
    WidgetRequestResult result;
    result.kind = context->kind;
    result.wid = context->wid;
    // Starts as failed and becomes done only after the last step, so each early return below
    // reports a failure.
    result.status = kRequestFailed;
    // Closed first, since the steps below open, rewrite and rename the file by its path.
    downloader->CloseTargetFile();
    const std::string& temp = context->tempPath;
    // Moves the result away, so it can be used once; each caller returns with it.
    auto fail = [&](const char* why) {
        Trace("widget download %s: %s", context->wid.c_str(), why);
        unlink(temp.c_str());
        Report(*context, std::move(result));
    };
    if (access(temp.c_str(), F_OK) != 0) return fail("no temporary file");
    // Done before the package is read below, so the check covers the file as it will be installed.
    if (context->kind == kRequestDownloadUpdate && WriteWidgetPackage(temp, context->wid) != 1)
        return fail("the widget id could not be written into the package");
    // The installed package goes only for one that reads.
    WidgetInfo probe;
    // Only the return value matters; what was read into probe is discarded.
    if (ReadWidgetPackage(&probe, temp.c_str(), 0, 0) != kPackageRead)
        return fail("the package does not read");
    if (!ReplaceFile(temp, context->packagePath)) return fail("the package could not be put in place");
    result.status = kRequestDone;
    // The file is in place before the report, so the receiver can open it at once.
    result.package = context->packagePath;
    Report(*context, std::move(result));
}

IWidgetDownloader* CreateWidgetUpdateManager() {
    try {
        return new CWidgetUpdateManager;
    } catch (...) {
        // Any exception from the constructor ends here, so callers need only test for null.
        return nullptr;
    }
}

void DestroyNetService(IWidgetDownloader* service) {
    // Runs the destructor, which waits for all transfers and takes m_reportLock, so this must not
    // be called from inside OnResult.
    delete service;
}

}  // namespace kelo
