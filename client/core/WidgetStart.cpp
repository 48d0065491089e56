/*
 * Carries out one widget command at a time by turning its code into an engine message, a process
 * launch or a call on the widget service. The frame method at the end fills a context with
 * borrowed pointers and a spawn function, and the dispatcher passes that context to the helpers,
 * which keep no state of their own. Starting drains the service's pending widgets one by one,
 * while closing and updating look a widget up by id first. Only a start has a fallback when the
 * engine is not connected; the other engine commands are then dropped.
 */
#include "client/core/WidgetStart.h"

#include <optional>

#include "client/core/ClientHelpers.h"
#include "client/core/FenwoApp.h"
#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "foundation/Encoding.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "platform/Trace.h"
#include "protocol/FenwoCommand.h"
#include "protocol/LaunchString.h"
#include "protocol/WidgetInfo.h"

namespace kelo {
namespace {

bool EngineConnected(const WidgetCommandContext& context) {
    return context.hub && context.hub->IsEngineConnected();
}

// The application path of a desktop-application widget: its own, else the registry value it names.
std::string ApplicationPath(const WidgetInfo& info) {
    // The widget's own target wins without a look at the registry. If the key cannot be opened,
    // the path stays empty, which the caller treats as a missing program.
    if (!info.startTarget.empty()) return info.startTarget;
    std::string path;
    auto key =
        RegistryKey::Open(HKEY_LOCAL_MACHINE, info.regKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
    if (key) key->QueryString(info.regName, path, 260);
    return path;
}

// False when the program is missing: the pass ends there.
bool StartApplication(const WidgetCommandContext& context, const WidgetInfo& info) {
    std::string path = ApplicationPath(info);
    if (path.empty() || !PathFileExists(path)) {
        context.service->ShowMessage(MissingProgramText(info.name), kMessageCaption, 0);
        return false;
    }
    if (info.runEnvironment == 3) {
        std::string ticket, tgt;
        // Without a ticket the program is not launched, yet the result is true, so the pass goes
        // on with the next pending widget.
        if (!context.service->FetchServiceTicket(ticket, tgt)) return true;
        std::string encoded;
        PercentEncode(encoded, tgt.data(), static_cast<unsigned>(tgt.size()));
        const char* userId = context.service->Server()->GetUserId();
        // Everything after the path travels as one argument: user id "42" gives "fenwo 42 "
        // followed by the encoded text. A null user id becomes an empty string, leaving two spaces
        // in a row.
        context.spawn({path, "fenwo " + std::string(userId ? userId : "") + " " + encoded});
    } else {
        context.spawn({path});
    }
    return true;
}

void StartInEngine(const WidgetCommandContext& context, const WidgetInfo& info,
                   const WidgetPosition& position) {
    if (EngineConnected(context)) {
        std::string element = WriteWidgetElement(info.id, "1", info.packagePath, position, std::nullopt);
        context.hub->SendToAll(WriteWidgetCommand("start", element));
        return;
    }
    // Reached only when the engine is not connected. The hub may still exist and supply its port;
    // with no hub the port is 0.
    int port = context.hub ? context.hub->HubPort() : 0;
    std::optional<std::string> launch = WriteLaunchString(port, info.packagePath, position);
    if (!launch) {
        Trace("client: package path of %s cannot stand in a launch string\n", info.id.c_str());
        return;
    }
    // The user part is optional: with no session, an empty user id or no result from
    // LaunchUserPart, the engine is launched without it.
    if (context.session && !context.session->userId.empty()) {
        if (std::optional<std::string> user = LaunchUserPart(context.session->userId)) *launch += *user;
    }
    context.spawn({context.installFolder + kEngineProgram, *launch});
}

void StartPass(const WidgetCommandContext& context, const WidgetPosition& position) {
    if (!context.service) return;
    WidgetInfo info;
    while (context.service->TakePendingStart(info)) {
        if (info.kind == kWidgetKindApp) {
            // A missing program ends the whole pass, so widgets still pending are not taken here.
            if (!StartApplication(context, info)) return;
        } else {
            StartInEngine(context, info, position);
        }
        // Clears the record before it is reused, so no field of one widget can carry over into the
        // next.
        info = WidgetInfo{};
    }
}

void CloseWidget(const WidgetCommandContext& context, WPARAM code, const WidgetCommandRecord& record) {
    if (!context.service) return;
    WidgetInfo info;
    if (!context.service->CopyWidgetInfo(info, record.widgetId)) return;
    // Desktop programs are not run by the engine, so no close message is sent for them.
    if (info.kind == kWidgetKindApp || !EngineConnected(context)) return;
    // Hiding and closing send the same "close" command; only this flag tells them apart, "1" for
    // hide and "0" for close.
    std::string element = WriteWidgetElement(record.widgetId, code == kWidgetCommandHide ? "1" : "0",
                                             std::nullopt, std::nullopt, std::nullopt);
    context.hub->SendToAll(WriteWidgetCommand("close", element));
}

void UpdateWidget(const WidgetCommandContext& context, const WidgetCommandRecord& record) {
    if (!context.service) return;
    WidgetInfo info;
    if (!context.service->CopyWidgetInfo(info, record.widgetId) || !EngineConnected(context)) return;
    std::string element = WriteWidgetElement(record.widgetId, "1", std::nullopt, std::nullopt,
                                             WidgetUpdate{record.updateType, record.updateContext});
    context.hub->SendToAll(WriteWidgetCommand("update", element));
}

}  // namespace

std::string MissingProgramText(const std::string& widgetName) {
    return "找不到与组件相关联的应用程序，\n请您安装" + widgetName + "！";
}

LRESULT RunWidgetCommand(const WidgetCommandContext& context, WPARAM code, LPARAM lParam) {
    // The cast is made before the code is known, and some codes carry plain numbers in lParam.
    // Dereference it only under codes that carry a record, after the null check.
    const auto* record = reinterpret_cast<const WidgetCommandRecord*>(lParam);
    switch (code) {
        case kWidgetCommandReport:
            if (context.service) context.service->AnnounceWidgets();
            break;
        case kWidgetCommandStart:
        case kWidgetCommandStartQueued:
            StartPass(context, WidgetPosition{});
            break;
        case kWidgetCommandStartAt: {
            // For example, 0x00C80064 gives x = 0x64 = 100 and y = 0xC8 = 200. Both halves are
            // read as unsigned, so each coordinate lies between 0 and 65535.
            auto bits = static_cast<uint32_t>(lParam);
            StartPass(context, WidgetPosition{static_cast<int>(bits & 0xFFFF), static_cast<int>(bits >> 16)});
            break;
        }
        case kWidgetCommandHide:
            if (record) CloseWidget(context, code, *record);
            break;
        case kWidgetCommandClose:
            if (record)
                CloseWidget(context, code, *record);
            else if (EngineConnected(context))
                context.hub->SendToAll(WriteWidgetCommand("close", ""));
            break;
        case kWidgetCommandUpdate:
            if (record) UpdateWidget(context, *record);
            break;
        case kWidgetCommandTopmost:
            if (EngineConnected(context))
                context.hub->SendToAll(WriteWidgetCommand("alltopmost", WriteTopmostBody(lParam != 0)));
            break;
        default:
            break;
    }
    return 0;
}

LRESULT CFenwoFrame::OnWidgetCommand(WPARAM code, LPARAM lParam) {
    WidgetCommandContext context;
    context.hub = m_hub.get();
    context.service = m_widget.get();
    context.session = m_session.get();
    context.installFolder = ClientPaths().GetInstallFolder();
    context.spawn = SpawnDetached;
    return RunWidgetCommand(context, code, lParam);
}

}  // namespace kelo
