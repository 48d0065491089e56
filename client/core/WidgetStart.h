#pragma once
// The main window's widget commands (WM_WIDGET_COMMAND): starting the pending widgets, either in the
// engine (a start document when the engine is connected, else the engine program with a LaunchString) or
// as their desktop program; closing, updating and raising widgets in the engine; the widget report.
// Runs on the user-interface thread.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "client/core/FrameServices.h"
#include "platform/WinTypes.h"

namespace kelo {

struct SessionInfo;

// Command codes of WM_WIDGET_COMMAND.
enum : WPARAM {
    kWidgetCommandReport = 0,
    kWidgetCommandStart = 2,
    kWidgetCommandStartAt = 4,  // lParam: x in the low 16 bits, y in the high 16 bits
    kWidgetCommandStartQueued = 5,
    kWidgetCommandHide = 8,     // lParam: a WidgetCommandRecord
    kWidgetCommandClose = 9,    // lParam: a WidgetCommandRecord, or 0 for every widget
    kWidgetCommandUpdate = 10,  // lParam: a WidgetCommandRecord
    kWidgetCommandTopmost = 11,
};

// The record that codes 8, 9 and 10 carry (posted as an owned record; the layer frees it).
struct WidgetCommandRecord {
    std::string widgetId;
    std::string updateType;
    std::string updateContext;
};

// The engine program in the install folder.
constexpr const char* kEngineProgram = "KeloWidget";
// Caption of the messages the start shows.
constexpr const char* kMessageCaption = "KeloFenwo";

// What a widget command works with; hub and service may be null (absent).
struct WidgetCommandContext {
    IFrameHub* hub = nullptr;
    IFrameWidgetService* service = nullptr;
    SessionInfo* session = nullptr;
    std::string installFolder;  // ends in '/'
    std::function<pid_t(const std::vector<std::string>& argv)> spawn;
};

// The text shown when an application widget's program is missing.
std::string MissingProgramText(const std::string& widgetName);

// Runs one widget command; always 0.
LRESULT RunWidgetCommand(const WidgetCommandContext& context, WPARAM code, LPARAM lParam);

}  // namespace kelo
