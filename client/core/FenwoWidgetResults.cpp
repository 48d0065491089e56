// The widget service's requests to the web service's manager page and what their results change: the
// user's widget list at sign-in (reconciled with the lists read from the user's folder), package
// downloads and updates, and the confirmations of deletions. Runs on the user-interface thread; the
// results arrive as posted copies.

#include <cstdlib>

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
}

void CFenwoWidget::ResetWidgets() {
    PostFrameMessage(m_widgetCommandMessage, kWidgetCommandClose, 0);
    m_pendingStarts.clear();
    m_records->Clear();
    if (m_listener) m_listener->OnWidgetsCleared();
}

int CFenwoWidget::LoadUserLists(const std::string& folder) {
    m_lists.ReadUserLists(folder);
    m_listsUserId = GetUserId();
    m_lists.RebuildWidgetInfo(*m_records);
    SendFrameMessage(m_widgetCommandMessage, kWidgetCommandReport, 1);
    PostFrameMessage(WM_SESSION_COMMAND, 2, 0);
    return 1;
}

void CFenwoWidget::SyncWithServerList(const WidgetListReply& reply) {
    auto named = [&reply](const std::string& id) {
        for (const WidgetDetailItem& item : reply.items)
            if (item.wid == id) return true;
        return false;
    };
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
                WidgetInfo record;
                const std::string path = m_lists.GetPackagePath(wid);
                if (ReadWidgetPackage(&record, path.c_str(), kExtractPictures, kUnpack) != kPackageRead) {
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
}

void CFenwoWidget::OnDownloadResult(WidgetRequestResult result) {
    if (m_state.Get() == kRunSignedOut) return;
    const std::string userId = GetUserId();
    std::string userFolder;
    if (!userId.empty()) m_paths.GetUserWidgetsFolder(userFolder, userId.c_str());
    auto writeDeleted = [&] {
        if (!userFolder.empty()) m_lists.WriteDeleted(userFolder);
    };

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
            StopRequests();
            ResetWidgets();
            PostFrameMessage(WM_SESSION_COMMAND, 0, 0);
            if (!userFolder.empty()) LoadUserLists(userFolder);
            if (m_state.Get() != kRunSignedOut) SyncWithServerList(reply);
            if (SessionInfo* session = Session(); session && m_state.Get() != kRunSignedOut) {
                m_state.Set(kRunSignedIn);
                session->signedIn = 1;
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
            WidgetInfo record;
            if (result.status == kRequestDone && WriteWidgetPackage(result.package, result.wid) == 1 &&
                ReadWidgetPackage(&record, result.package.c_str(), kExtractPictures, kUnpack) ==
                    kPackageRead) {
                if (WidgetInfo* kept = FindWidgetInfo(m_records.get(), result.wid)) {
                    Refresh(*kept, record);
                    if (m_listener) m_listener->OnWidgetChanged(kept, 0);
                } else {
                    m_lists.SetPackageInfo(
                        record.id, PackageInfo{record.id, FileNameOf(result.package), record.version});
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
            if (result.status != kRequestDone && result.status != kRequestFailed) return;
            // The next deletion report then carries update time 0.
            m_lists.SetUpdateTime(0);
            writeDeleted();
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
                WidgetInfo record;
                if (ReadWidgetPackage(&record, result.package.c_str(), kExtractPictures, kUnpack) !=
                        kPackageRead ||
                    !kept)
                    return;
                m_lists.SetPackageVersion(result.wid, record.version);
                Refresh(*kept, record);
                kept->flags &= ~kWidgetFlagService1;
                kept->serviceValue = 100;
                if (m_listener) m_listener->OnWidgetChanged(kept, 0);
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
                    writeDeleted();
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
                if (removed > 0) {
                    m_lists.SetUpdateTime(std::strtoll(reply.updatetime.c_str(), nullptr, 10));
                    writeDeleted();
                }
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

}  // namespace kelo
