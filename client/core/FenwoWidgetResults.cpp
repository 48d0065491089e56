// The widget service's requests to the web service's manager page and what their results change: the
// user's widget list at sign-in (reconciled with the lists read from the user's folder), package
// downloads and updates, and the confirmations of deletions. Runs on the user-interface thread; the
// results arrive as posted copies.

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/core/WidgetStart.h"
#include "platform/Trace.h"
#include "protocol/WidgetPackage.h"

namespace kelo {
namespace {

// The records of the sign-in rebuild are read the same way.
constexpr int kExtractPictures = 1;
constexpr int kUnpack = 1;

std::string FileNameOf(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The folder of a file, with its trailing separator.
std::string FolderOfFile(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Copies a newly read record over a kept one. Whether the widget runs is the service's knowledge, not
// the package's: a replaced package leaves a running widget running.
void Refresh(WidgetInfo& kept, const WidgetInfo& fresh) {
    const uint32_t running = kept.flags & kWidgetFlagService2;
    kept = fresh;
    kept.flags = (kept.flags & ~kWidgetFlagService2) | running;
}

}  // namespace

void CFenwoWidget::RequestWidgetList() {
    std::string userId = GetUserId();
    if (userId.empty() || !m_downloader) return;
    m_downloader->GetWidgetList(userId, GetManagerToken());
}

void CFenwoWidget::RequestPendingDeletions() {
    std::string userId = GetUserId();
    if (userId.empty() || !m_downloader) return;
    m_downloader->DeleteWidgets(m_lists.Deleted(), userId, GetManagerToken(),
                                std::to_string(m_lists.UpdateTime()));
}

void CFenwoWidget::StopRequests() {
    if (m_downloader) m_downloader->StopAll();
    // None of them reports any more: what their results changed is saved now.
    CloseDownloadBatch();
}

void CFenwoWidget::DownloadEnded(const std::string& wid) {
    auto it = m_pendingDownloads.find(wid);
    if (it == m_pendingDownloads.end()) return;
    if (--it->second == 0) m_pendingDownloads.erase(it);
    if (m_pendingDownloads.empty()) m_downloadBatch.reset();
}

void CFenwoWidget::CloseDownloadBatch() {
    m_pendingDownloads.clear();
    m_downloadBatch.reset();
}

void CFenwoWidget::ResetWidgets() {
    PostFrameMessage(m_widgetCommandMessage, kWidgetCommandClose, 0);
    m_pendingStarts.clear();
    m_records->Clear();
    if (m_listener) m_listener->OnWidgetsCleared();
}

bool CFenwoWidget::SignInGoesOn(uint32_t generation) {
    return generation == Generation() && m_state.Get() != kRunSignedOut;
}

int CFenwoWidget::LoadUserLists(const std::string& folder) {
    m_lists.ReadUserLists(folder);  // the lists are that folder's from now on
    // The packages are read and unpacked off this thread, which keeps answering meanwhile.
    bool all = false;
    std::set<std::string> ids;
    if (m_lists.RebuildScope(all, ids)) {
        WidgetInfoMap scanned;
        const std::string widgets = m_lists.WidgetsFolder();
        auto scan = [&scanned, &widgets, &ids, all] {
            if (all)
                scanned.Fill(widgets, kExtractPictures, kUnpack);
            else
                scanned.FillFiltered(widgets, ids, kExtractPictures, kUnpack);
        };
        const uint32_t generation = Generation();
        if (!RunArchiveJob(scan)) scan();
        if (!SignInGoesOn(generation)) return 0;
        // A record that came meanwhile (a page's install) stays.
        for (const auto& [id, record] : m_records->Records())
            if (!scanned.Find(id)) scanned.Insert(record);
        m_lists.AdoptRebuild(*m_records, std::move(scanned), all);
    }
    SendFrameMessage(m_widgetCommandMessage, kWidgetCommandReport, 1);
    PostFrameMessage(WM_SESSION_COMMAND, 2, 0);
    return 1;
}

bool CFenwoWidget::SyncWithServerList(const WidgetListReply& reply) {
    auto named = [&reply](const std::string& id) {
        for (const WidgetDetailItem& item : reply.items)
            if (item.wid == id) return true;
        return false;
    };
    // The installed packages the user gets back are read (and unpacked) off this thread first.
    struct Read {
        int result = -1;
        WidgetInfo record;
    };
    std::map<std::string, Read> reads;
    for (const WidgetDetailItem& item : reply.items) {
        if (IsSafeWidgetId(item.wid) && !m_lists.ContainsUserWidget(item.wid) &&
            m_lists.HasPackage(item.wid) && m_lists.ComparePackageVersion(item.wid, item.version) <= 0)
            reads[item.wid];
    }
    if (!reads.empty()) {
        std::map<std::string, std::string> paths;
        for (const auto& [wid, read] : reads) paths[wid] = m_lists.GetPackagePath(wid);
        auto readAll = [&reads, &paths] {
            for (auto& [wid, read] : reads)
                read.result = ReadWidgetPackage(&read.record, paths[wid].c_str(), kExtractPictures, kUnpack);
        };
        const uint32_t generation = Generation();
        if (!RunArchiveJob(readAll)) readAll();
        if (!SignInGoesOn(generation)) return false;
    }

    CWidgetListStore::Batch batch(m_lists);
    const std::vector<std::string> userWidgets = m_lists.UserWidgets();
    for (const std::string& id : userWidgets) {
        if (named(id)) continue;
        m_records->Remove(id);
        if (m_listener) m_listener->OnWidgetRemoved(id, 0);
        m_lists.RemoveUserWidget(id);
    }

    for (const WidgetDetailItem& item : reply.items) {
        // An id that could not name a file is never fetched or looked up.
        if (!IsSafeWidgetId(item.wid)) continue;
        const std::string& wid = item.wid;
        if (!m_lists.ContainsUserWidget(wid)) {
            if (!m_lists.HasPackage(wid)) {
                DownloadWidget(wid);
            } else if (m_lists.ComparePackageVersion(wid, item.version) > 0) {
                m_lists.RemovePackageInfo(wid);
                DownloadWidget(wid);
            } else {
                // Read above, unless the list changed meanwhile.
                auto read = reads.find(wid);
                WidgetInfo record;
                int result = -1;
                if (read != reads.end()) {
                    record = read->second.record;
                    result = read->second.result;
                    reads.erase(read);
                } else {
                    result = ReadWidgetPackage(&record, m_lists.GetPackagePath(wid).c_str(), kExtractPictures,
                                               kUnpack);
                }
                if (result != kPackageRead) {
                    m_lists.RemovePackageInfo(wid);
                    DownloadWidget(wid);
                    continue;
                }
                m_records->Insert(record);
                if (m_listener) {
                    m_listener->OnWidgetAdded(m_records->Find(record.id));
                    m_listener->OnWidgetsRefreshed();
                }
                m_lists.AddUserWidget(record.id);
            }
        } else if (WidgetInfo* info = FindWidgetInfo(m_records.get(), wid);
                   info && m_lists.ComparePackageVersion(wid, item.version) > 0) {
            info->flags |= kWidgetFlagService1;
            info->serviceValue = -1;
            if (m_listener) m_listener->OnWidgetChanged(info, 0);
        }
    }
    return true;
}

void CFenwoWidget::OnDownloadResult(WidgetRequestResult result) {
    if (m_state.Get() == kRunSignedOut) return;
    // Posted before a sign-out or a newer sign-in began.
    if (result.generation != 0 && result.generation != Generation()) return;
    // Per-user changes go to the user's folder as they are made (the lists are bound to it).
    CWidgetListStore::Batch batch(m_lists);

    switch (result.kind) {
        case kRequestWidgetList: {
            if (result.status == kRequestFailed) {
                if (m_listener) m_listener->OnLoginFinished(0);
                return;
            }
            if (result.status != kRequestDone) return;
            WidgetListReply reply;
            // Only a manager reply without error may say which widgets the user has; anything else
            // leaves the user's widgets as they are.
            if (!ParseWidgetListReply(result.reply, reply) || !IsManagerReply(result.reply)) {
                Trace("widget service: the widget list reply is not usable");
                if (m_listener) m_listener->OnLoginFinished(0);
                return;
            }
            const std::string userId = GetUserId();
            std::string userFolder;
            if (!userId.empty()) m_paths.GetUserWidgetsFolder(userFolder, userId.c_str());
            StopRequests();
            ResetWidgets();
            PostFrameMessage(WM_SESSION_COMMAND, 0, 0);
            // Both read packages while the window keeps answering: a sign-out or a newer sign-in may
            // come meanwhile and end this one.
            if (!userFolder.empty() && !LoadUserLists(userFolder)) return;
            if (m_state.Get() != kRunSignedOut && !SyncWithServerList(reply)) return;
            if (SessionInfo* session = Session(); session && m_state.Get() != kRunSignedOut) {
                m_state.Set(kRunSignedIn);
                session->signedIn = 1;
                SessionChanged();
                SaveCurrentUid();
                ConnectMessageServer();
                RegisterApplicationUser();
            }
            m_lists.SetUpdateTime(std::strtoll(reply.updatetime.c_str(), nullptr, 10));
            if (m_state.Get() != kRunSignedOut) SaveUserLists();
            if (m_listener) {
                if (m_state.Get() != kRunSignedOut)
                    m_listener->OnLoginFinished(0);
                else
                    m_listener->OnLoggedOut();
            }
            return;
        }

        case kRequestDownload: {
            if (result.status == kRequestProgress) return;
            if (result.status == kRequestDone) {
                // Stamping and reading the package is archive work: off this thread.
                struct Outcome {
                    int rewritten = 0;
                    int read = -1;
                    WidgetInfo record;
                };
                auto outcome = std::make_shared<Outcome>();
                const std::string package = result.package, wid = result.wid;
                bool queued = m_archive.Post(
                    [outcome, package, wid] {
                        outcome->rewritten = WriteWidgetPackage(package, wid);
                        if (outcome->rewritten == 1)
                            outcome->read = ReadWidgetPackage(&outcome->record, package.c_str(),
                                                              kExtractPictures, kUnpack);
                    },
                    [this, result, outcome] {
                        FinishDownload(result, outcome->rewritten, outcome->read, outcome->record);
                    });
                if (!queued) FinishDownload(result, 0, -1, WidgetInfo{});
                return;
            }
            if (result.status != kRequestFailed) return;
            // The next deletion report then carries update time 0.
            m_lists.SetUpdateTime(0);
            m_lists.SaveChanges();
            DownloadEnded(result.wid);
            return;
        }

        case kRequestDownloadUpdate: {
            WidgetInfo* kept = FindWidgetInfo(m_records.get(), result.wid);
            if (result.status == kRequestProgress) {
                if (!kept) return;
                kept->flags |= kWidgetFlagService1;
                kept->serviceValue = result.progress;
                if (m_listener) m_listener->OnWidgetChanged(kept, 0);
            } else if (result.status == kRequestDone) {
                auto record = std::make_shared<WidgetInfo>();
                auto read = std::make_shared<int>(-1);
                const std::string package = result.package;
                bool queued = m_archive.Post(
                    [record, read, package] {
                        *read = ReadWidgetPackage(record.get(), package.c_str(), kExtractPictures, kUnpack);
                    },
                    [this, result, record, read] { FinishUpdate(result, *read, *record); });
                if (!queued) FinishUpdate(result, -1, WidgetInfo{});
            }
            return;
        }

        case kRequestDelete: {
            if (result.status != kRequestDone) return;
            WidgetErrorReply reply;
            if (!ParseWidgetErrorReply(result.reply, reply)) return;
            for (const WidgetErrorItem& item : reply.items) {
                if (item.wid != result.wid) continue;
                // Refused deletions stay listed and go again with the next pending-deletion report.
                if (item.error == 0) {
                    m_lists.RemoveDeleted(item.wid);
                    m_lists.SetUpdateTime(std::strtoll(reply.updatetime.c_str(), nullptr, 10));
                }
                break;
            }
            return;
        }

        case kRequestDeleteList: {
            if (result.status == kRequestFailed) {
                if (m_listener) m_listener->OnLoginFinished(0);
                return;
            }
            if (result.status != kRequestDone) return;
            WidgetErrorReply reply;
            if (ParseWidgetErrorReply(result.reply, reply)) {
                int removed = 0;
                for (const WidgetErrorItem& item : reply.items)
                    if (item.error == 0 && m_lists.RemoveDeleted(item.wid)) ++removed;
                if (removed > 0) m_lists.SetUpdateTime(std::strtoll(reply.updatetime.c_str(), nullptr, 10));
            }
            RequestWidgetList();
            return;
        }

        case kRequestQuery: {
            WidgetContextReply reply;
            ParseWidgetContextReply(result.reply, reply);  // read, not acted on
            return;
        }
        case kRequestMessages: {
            MessageReply reply;
            ParseMessageReply(result.reply, reply);  // read, not acted on
            return;
        }
        default:
            return;
    }
}

void CFenwoWidget::FinishDownload(const WidgetRequestResult& result, int rewritten, int read,
                                  const WidgetInfo& record) {
    // A sign-out or a newer sign-in came meanwhile: the package stays for a later synchronisation.
    if (m_state.Get() == kRunSignedOut || (result.generation != 0 && result.generation != Generation()))
        return;
    CWidgetListStore::Batch batch(m_lists);
    // The changes below are saved with the batch: once, when it was the synchronisation's last download.
    DownloadEnded(result.wid);
    if (rewritten == 1 && read == kPackageRead) {
        if (WidgetInfo* kept = FindWidgetInfo(m_records.get(), result.wid)) {
            Refresh(*kept, record);
            if (m_listener) m_listener->OnWidgetChanged(kept, 0);
        } else {
            m_lists.SetPackageInfo(record.id,
                                   PackageInfo{record.id, FileNameOf(result.package), record.version});
            m_records->Insert(record);
            if (m_listener) {
                m_listener->OnWidgetAdded(m_records->Find(record.id));
                m_listener->OnWidgetsRefreshed();
            }
            m_lists.AddUserWidget(record.id);
            RegisterApplicationWidget(record);
        }
        return;
    }
    Trace("widget service: the downloaded package of %s does not read (%d, %d)", result.wid.c_str(),
          rewritten, read);
    // A package nobody lists would only take room and hide the widget's next download.
    if (!m_lists.HasPackage(result.wid) && !FindWidgetInfo(m_records.get(), result.wid)) {
        std::error_code ignored;
        std::filesystem::remove(result.package, ignored);
        std::filesystem::remove_all(FolderOfFile(result.package) + result.wid, ignored);
    }
    // The next deletion report then carries update time 0.
    m_lists.SetUpdateTime(0);
    m_lists.SaveChanges();
}

void CFenwoWidget::FinishUpdate(const WidgetRequestResult& result, int read, const WidgetInfo& record) {
    if (m_state.Get() == kRunSignedOut || (result.generation != 0 && result.generation != Generation()))
        return;
    WidgetInfo* kept = FindWidgetInfo(m_records.get(), result.wid);
    if (read != kPackageRead || !kept) return;
    m_lists.SetPackageVersion(result.wid, record.version);
    Refresh(*kept, record);
    kept->flags &= ~kWidgetFlagService1;
    kept->serviceValue = 100;
    if (m_listener) m_listener->OnWidgetChanged(kept, 0);
}

}  // namespace kelo
