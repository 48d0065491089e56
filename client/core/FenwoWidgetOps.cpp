// What the widget service does to a widget for the management interface, the browser helpers and the
// engine: start, stop, remove, update and reorder it, install a downloaded package, and take note of the
// engine's reports. Runs on the user-interface thread.

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/WidgetStart.h"
#include "client/net/ConnectorBinders.h"
#include "platform/MessageWindow.h"
#include "platform/Trace.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

namespace kelo {
namespace {

constexpr size_t kFullListSize = 64;

// A package path from outside names a regular file lying directly in the package folder (links
// resolved); canonical receives the resolved path.
bool IsPackageInFolder(const std::string& path, const std::string& folder, std::string& canonical) {
    namespace fs = std::filesystem;
    if (path.empty() || folder.empty()) return false;
    std::error_code error;
    fs::path file = fs::canonical(path, error);
    if (error || !fs::is_regular_file(file, error)) return false;
    fs::path home = fs::canonical(folder, error);
    if (error || file.parent_path() != home) return false;
    canonical = file.string();
    return true;
}

// The file name part of a package path.
std::string PackageFileName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool EraseFirst(std::deque<std::string>& ids, const std::string& id) {
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end()) return false;
    ids.erase(found);
    return true;
}

bool Contains(const std::deque<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::unique_ptr<WidgetCommandRecord> CommandRecord(const std::string& id, const char* type = "",
                                                   const char* context = "") {
    return std::make_unique<WidgetCommandRecord>(WidgetCommandRecord{id, type, context});
}

}  // namespace

// ---- the management interface's operations ----

int32_t CFenwoWidget::StopWidget(const std::string& widgetId) {
    if (EraseFirst(m_pendingStarts, widgetId)) return 1;
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) return 0;
    // An application widget's program is asked to close itself.
    if (info->kind == kWidgetKindApp) return m_galvoClient->NotifyCloseAppWidget(widgetId) ? 1 : 0;
    if (!IsWindow(m_window)) return 0;
    return PostMessage(m_window, m_widgetCommandMessage, kWidgetCommandClose, CommandRecord(widgetId));
}

void CFenwoWidget::RemoveWidget(const std::string& widgetId) {
    EraseFirst(m_pendingStarts, widgetId);
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) return;
    if (info->kind != kWidgetKindApp && (info->flags & kWidgetFlagService2) && IsWindow(m_window)) {
        // The engine hides the widget first; its report of the hidden widget removes it.
        PostMessage(m_window, m_widgetCommandMessage, kWidgetCommandHide, CommandRecord(widgetId));
        return;
    }
    if (info->kind == kWidgetKindApp) m_galvoClient->RemoveAppWidget(widgetId);
    RemoveWidgetLocally(widgetId);
}

void CFenwoWidget::UpdateWidget(const std::string& widgetId) {
    std::string userId = GetUserId();
    if (userId.empty() || !m_downloader) return;
    m_downloader->DownloadWidgetUpdate(widgetId, userId, GetManagerToken());
}

void CFenwoWidget::DownloadWidget(const std::string& widgetId) {
    if (!m_downloader) return;
    std::string userId = GetUserId();
    if (!m_downloadBatch) m_downloadBatch = std::make_unique<CWidgetListStore::Batch>(m_lists);
    ++m_pendingDownloads[widgetId];
    m_downloader->DownloadWidget(widgetId, userId, userId.empty() ? "" : GetManagerToken());
}

void CFenwoWidget::UpdateRunningWidget(const std::string& widgetId) {
    if (Contains(m_pendingStarts, widgetId)) return;
    if (!FindWidgetInfo(m_records.get(), widgetId) || !IsWindow(m_window)) return;
    PostMessage(m_window, m_widgetCommandMessage, kWidgetCommandUpdate, CommandRecord(widgetId, "4", "1"));
}

void CFenwoWidget::SwapWidgets(std::string firstId, std::string secondId) {
    m_lists.SwapUserWidgets(firstId, secondId);
    if (m_listener) m_listener->OnWidgetsSwapped(firstId, secondId);
}

// ---- starts ----

void CFenwoWidget::StartQueued(const std::string& widgetId, const std::string&) {
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info || (info->flags & kWidgetFlagService1)) return;
    m_pendingStarts.push_back(widgetId);
    if (m_window) PostMessage(m_window, m_widgetCommandMessage, kWidgetCommandStartQueued, 0);
}

int CFenwoWidget::StartNextQueued() {
    std::vector<std::string>& queue = m_lists.RestartQueue();
    if (m_state.Get() != kRunSignedIn || queue.empty()) return 0;
    std::string id = queue.front();
    if (m_lists.ContainsUserWidget(id)) StartQueued(id, GetUserId());
    queue.erase(queue.begin());
    return 1;
}

// ---- lists and flags ----

void CFenwoWidget::RemoveWidgetLocally(const std::string& widgetId) {
    CWidgetListStore::Batch batch(m_lists);  // the lists' files are written once, when it ends
    m_records->Remove(widgetId);
    m_lists.RemoveUserWidget(widgetId);
    if (m_listener) m_listener->OnWidgetRemoved(widgetId, 1);
    std::string userId = GetUserId();
    if (userId.empty()) return;
    m_lists.AddDeleted(widgetId);
    m_lists.RemoveRecent(widgetId);
    m_lists.RemoveRunning(widgetId);
    // The id stays in the deleted list until the web service confirms the deletion.
    if (m_downloader)
        m_downloader->DeleteWidget(widgetId, userId, GetManagerToken(), std::to_string(m_lists.UpdateTime()));
}

int32_t CFenwoWidget::SetWidgetFlag(std::string widgetId, uint32_t bits, int32_t set) {
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) return 0;
    if (set)
        info->flags |= bits;
    else
        info->flags &= ~bits;
    if (m_listener) m_listener->OnWidgetChanged(info, 1);
    return 1;
}

void CFenwoWidget::OnEnginePeerLeft() {
    // Widgets of a departed engine never report their close; without this a removal would wait forever.
    std::vector<std::string> stopped;
    for (const auto& [id, info] : m_records->Records())
        if (info.kind != kWidgetKindApp && (info.flags & kWidgetFlagService2)) stopped.push_back(id);
    for (const std::string& id : stopped) SetWidgetFlag(id, kWidgetFlagService2, 0);
}

// ---- the engine's reports ----

int CFenwoWidget::OnEngineCommand(const std::string& document) {
    CWidgetListStore::Batch batch(m_lists);
    TiXmlDocument doc;
    if (!ParseXmlExact(doc, document)) return 0;
    const TiXmlElement* root = doc.RootElement();
    const char* cmd = root->Attribute("cmd");
    if (!cmd || std::string(cmd) != "widget") return 1;
    const char* typeText = root->Attribute("type");
    if (!typeText) return 0;
    const std::string type = typeText;

    if (type == "start") {
        for (const TiXmlElement* widget = root->FirstChildElement("widget"); widget;
             widget = widget->NextSiblingElement("widget")) {
            const char* id = widget->Attribute("id");
            WidgetInfo* info = id ? FindWidgetInfo(m_records.get(), id) : nullptr;
            if (!info) continue;
            std::string result;
            ElementText(widget, result);
            const bool started = result == "0";
            if (started)
                info->flags |= kWidgetFlagService2;
            else
                info->flags &= ~kWidgetFlagService2;
            if (m_listener) m_listener->OnWidgetChanged(info, 0);
            if (started) {
                m_lists.PutRecent(id, info->name);
                m_lists.AddRunning(id);
            }
            SetWidgetFlag(id, kWidgetFlagService2, started ? 1 : 0);
        }
    } else if (type == "close") {
        std::string lastId;
        bool haveLast = false;
        for (const TiXmlElement* widget = root->FirstChildElement("widget"); widget;
             widget = widget->NextSiblingElement("widget")) {
            const char* idText = widget->Attribute("id");
            if (!idText) continue;
            const std::string id = idText;
            lastId = id;
            haveLast = true;
            const char* closeType = widget->Attribute("type");
            WidgetInfo* info = FindWidgetInfo(m_records.get(), id);
            if (closeType && std::string(closeType) == "0") {
                if (info) {
                    info->flags &= ~kWidgetFlagService2;
                    if (m_listener) m_listener->OnWidgetChanged(info, 0);
                }
                m_messageService.Unsubscribe(id, "");
            } else if (info) {
                // The engine hid the widget that RemoveWidget asked it to hide. A report about an unknown
                // id removes nothing and reports no deletion to the web service.
                RemoveWidgetLocally(id);
            }
        }
        if (haveLast) {
            m_lists.RemoveRunning(lastId);
            if (FindWidgetInfo(m_records.get(), lastId)) SetWidgetFlag(lastId, kWidgetFlagService2, 0);
        }
    } else if (type == "message") {
        OnWidgetMessages(root);
    }
    return 1;
}

// ---- messages ----

void CFenwoWidget::OnWidgetMessages(const TiXmlElement* root) {
    // Dropped by the binder while it is not signed in to the message server.
    RunWidgetMessageRequests(root, m_messageService, [this](const std::string& to, const std::string& text) {
        if (!m_msgClient->SendMsg(to, text))
            Trace("widget service: a message to %s was not sent", to.c_str());
    });
}

void CFenwoWidget::DeliverPushedMessage(const std::string& messageType, const std::string& messageText) {
    const auto& subscriptions = m_messageService.Subscribed();
    auto subscribers = subscriptions.find(messageType);
    if (subscribers == subscriptions.end() || subscribers->second.empty() || !m_window) return;
    // The message server's push names no sender: the type stands in the from element. The window sends
    // the delivery when the engine's link has room, keeping a bounded number per widget meanwhile.
    PostMessage(
        m_window, WM_ENGINE_SEND, kEngineSendPush,
        std::make_unique<EnginePush>(EnginePush{messageType, messageText, messageType, subscribers->second}));
}

// ---- SchemeCommand methods ----

int CFenwoWidget::ExecuteSchemeCommand(const char* text) {
    return kelo::ExecuteSchemeCommand(text, this);
}

int32_t CFenwoWidget::InstallPackage(const std::string& widgetId, const std::string& user,
                                     const std::string& path,
                                     const std::string& /*version: the manifest's counts*/) {
    if (user != GetUserId()) return 0;
    // The id becomes file and folder names, and the file must be one the helper put in the package folder.
    std::string package;
    if (!IsSafeWidgetId(widgetId) || !IsPackageInFolder(path, m_lists.WidgetsFolder(), package)) return 0;
    // Stamping and reading the package is archive work: off this thread, which keeps answering (the
    // helper still gets its answer when it is done).
    WidgetInfo record;
    int read = -1;
    if (!RunArchiveJob([&] {
            if (WriteWidgetPackage(package, widgetId))
                read = ReadWidgetPackage(&record, package.c_str(), 1, 0);
        }))
        return 0;
    // The window served other messages meanwhile: the user may have changed.
    if (read != kPackageRead || user != GetUserId()) return 0;

    CWidgetListStore::Batch batch(m_lists);
    if (WidgetInfo* old = FindWidgetInfo(m_records.get(), widgetId)) {
        // A reinstall: the old record goes, and with it a start still pending. A running widget stays
        // running, and its new record says so, or removing it later would leave its window behind.
        record.flags |= old->flags & kWidgetFlagService2;
        m_records->Remove(widgetId);
        if (m_listener) m_listener->OnWidgetRemoved(widgetId, 1);
        StopWidget(widgetId);
        m_records->Insert(record);
        if (m_listener) {
            m_listener->OnWidgetAdded(m_records->Find(record.id));
            m_listener->OnWidgetsRefreshed();
        }
        m_lists.SetPackageVersion(widgetId, record.version);
    } else {
        m_lists.SetPackageInfo(widgetId, PackageInfo{widgetId, PackageFileName(package), record.version});
        m_records->Insert(record);
        m_lists.AddUserWidget(widgetId);
        if (m_listener) {
            m_listener->OnWidgetAdded(m_records->Find(record.id));
            m_listener->OnWidgetsRefreshed();
        }
    }
    if (WidgetInfo* added = m_records->Find(widgetId)) RegisterApplicationWidget(*added);
    return 1;
}

int32_t CFenwoWidget::StartFromPage(const std::string& widgetId, const std::string& user) {
    if (user != GetUserId()) return 0;
    if (!m_lists.ContainsUserWidget(widgetId)) return 0;
    StartQueued(widgetId, user);
    return 1;
}

int32_t CFenwoWidget::OfferPackage(const std::string& widgetId, const std::string& version) {
    if (!m_lists.HasPackage(widgetId)) return 1;
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) {
        WidgetInfo record;
        const std::string path = m_lists.GetPackagePath(widgetId);
        int read = -1;
        if (!RunArchiveJob([&] { read = ReadWidgetPackage(&record, path.c_str(), 1, 0); })) return 1;
        // The window served other messages meanwhile: the answer is about what is there now.
        if (!m_lists.HasPackage(widgetId)) return 1;
        info = FindWidgetInfo(m_records.get(), widgetId);
        if (!info) {
            if (read != kPackageRead) {
                // Forgotten, so that the helper downloads it again.
                m_lists.RemovePackageInfo(widgetId);
                return 1;
            }
            m_records->Insert(record);
            if (m_listener) {
                m_listener->OnWidgetAdded(m_records->Find(record.id));
                m_listener->OnWidgetsRefreshed();
            }
            m_lists.AddUserWidget(widgetId);
            RegisterApplicationWidget(record);
            return 0;
        }
    }
    if (m_lists.ComparePackageVersion(widgetId, version) > 0) return 1;
    if (m_lists.ContainsUserWidget(widgetId)) return -1;
    if (m_listener) {
        m_listener->OnWidgetAdded(info);
        m_listener->OnWidgetsRefreshed();
    }
    m_lists.AddUserWidget(widgetId);
    RegisterApplicationWidget(*info);
    return 0;
}

int32_t CFenwoWidget::IsListFull(const std::string& user) {
    return user == GetUserId() && m_lists.UserWidgets().size() >= kFullListSize ? 1 : 0;
}

void CFenwoWidget::SetListTime(const std::string& user, const std::string& updateTime) {
    std::string userId = GetUserId();
    if (userId.empty() || user != userId) return;
    m_lists.SetUpdateTime(std::strtoll(updateTime.c_str(), nullptr, 10));  // saved as it changes
}

int32_t CFenwoWidget::CancelFromPage(const std::string& widgetId) {
    if (m_lists.ContainsUserWidget(widgetId)) RemoveWidgetLocally(widgetId);
    return 1;
}

}  // namespace kelo
