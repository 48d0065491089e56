// The widget service and the two connectors: signing in to the message server after the widget list
// arrived, what the message server and the desktop programs report (handed over by the binders as
// records posted to the main window), and keeping the application-widget binder told of the signed-in
// user and of the user's application widgets. Runs on the user-interface thread.

#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/net/ConnectorBinders.h"
#include "platform/Trace.h"

namespace kelo {

void CFenwoWidget::ConnectMessageServer() {
    if (m_msgClient->Create(m_window, WM_QUENTA_EVENT)) m_msgClient->Connect();
    std::string ticket, tgt;
    if (!FetchServiceTicket(ticket, tgt)) {
        Trace("widget service: no ticket for the message server");
        return;
    }
    // The server's answer arrives as WM_QUENTA_EVENT 0.
    m_msgClient->LoginST(ticket, GetUserId());
}

void CFenwoWidget::OnQuentaEvent(WPARAM event, LPARAM lParam) {
    const auto* record = reinterpret_cast<const QuentaEventRecord*>(lParam);
    if (!record) return;
    switch (event) {
        case kQuentaEventLogin:
            OnMessageServerLogin(record->result);
            break;
        case kQuentaEventDownMsg:
            DeliverPushedMessage(record->messageType, record->message);
            break;
        case kQuentaEventUpMsgResult:
            OnMessageSent(record->to, record->message, record->result);
            break;
        default:
            break;
    }
}

void CFenwoWidget::OnGalvoEvent(WPARAM event, LPARAM lParam) {
    const auto* record = reinterpret_cast<const GalvoEventRecord*>(lParam);
    if (!record) return;
    switch (event) {
        case kGalvoEventConnected:
            OnApplicationConnected(record->widgetId);
            break;
        case kGalvoEventDisconnected:
            OnApplicationDisconnected(record->widgetId);
            break;
        case kGalvoEventIcon:
            OnApplicationIcon(record->widgetId, record->iconFile);
            break;
        default:
            break;  // data from a program has no widget to go to
    }
}

void CFenwoWidget::OnMessageServerLogin(int32_t result) {
    m_msgClient->SetLoggedIn(result == 0);
    if (result == 0) m_resent.clear();
}

void CFenwoWidget::OnMessageSent(const std::string& to, const std::string& message, int32_t result) {
    const auto key = std::make_pair(to, message);
    auto resent = m_resent.find(key);
    if (result == 0) {
        if (resent != m_resent.end() && --resent->second == 0) m_resent.erase(resent);
        return;
    }
    // Refused: once more, but a message the server refuses again is given up.
    if (resent != m_resent.end()) {
        if (--resent->second == 0) m_resent.erase(resent);
        Trace("widget service: the message server refused a message to %s again", to.c_str());
        return;
    }
    if (m_msgClient->SendMsg(to, message)) ++m_resent[key];
}

void CFenwoWidget::OnApplicationConnected(const std::string& widgetId) {
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) return;
    info->flags |= kWidgetFlagService2;
    if (m_listener) m_listener->OnWidgetChanged(info, 0);
    SetWidgetFlag(widgetId, kWidgetFlagService2, 1);
}

void CFenwoWidget::OnApplicationDisconnected(const std::string& widgetId) {
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) return;
    info->flags &= ~kWidgetFlagService2;
    if (m_listener) m_listener->OnWidgetChanged(info, 0);
    SetWidgetFlag(widgetId, kWidgetFlagService2, 0);
}

void CFenwoWidget::OnApplicationIcon(const std::string& widgetId, const std::string& iconFile) {
    if (!m_listener) return;
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) return;
    // The package keeps its own picture; the management interface shows the program's.
    info->pictures[0] = iconFile;
    m_listener->OnWidgetChanged(info, 2);
}

void CFenwoWidget::RegisterApplicationUser() {
    m_galvoClient->SetUserInfo(GetUserName(), GetUserId());
    for (const std::string& id : m_lists.UserWidgets())
        if (const WidgetInfo* info = FindWidgetInfo(m_records.get(), id)) RegisterApplicationWidget(*info);
}

void CFenwoWidget::RemoveApplicationWidgets() {
    for (const std::string& id : m_lists.UserWidgets()) {
        const WidgetInfo* info = FindWidgetInfo(m_records.get(), id);
        if (info && info->kind == kWidgetKindApp) m_galvoClient->RemoveAppWidget(id);
    }
}

void CFenwoWidget::LeaveConnectors() {
    RemoveApplicationWidgets();
    m_msgClient->Logout();
    m_msgClient->Stop();
    m_msgClient->ReleaseProxy();
}

void CFenwoWidget::RegisterApplicationWidget(const WidgetInfo& record) {
    // The program names the widget's name as its application type and the widget's version.
    if (record.kind == kWidgetKindApp) m_galvoClient->AddAppWidget(record.id, record.name, record.version);
}

}  // namespace kelo
