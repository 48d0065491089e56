#pragma once
// An extra window of a movie widget: a movie host window playing a further movie of the widget's folder,
// opened by the main movie's NewWindow. It belongs to the widget window that opened it, keeps its own copy
// of the widget's data text, and reports to its owner with WM_FLASH_CHILD_NOTIFY: closed, OK, Cancel,
// Apply, or a request to close the whole widget.

#include <memory>
#include <string>
#include <vector>

#include "engine/FlashHostWnd.h"
#include "engine/FlashWidgetWnd.h"
#include "engine/WidgetGeometry.h"

namespace kelo {

// What NewWindow names.
struct ExtraWindowRequest {
    std::string openFilePath;
    int style = 0;
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    int type = 0;
    std::string uid;
    int only = 0;
};
// false when the argument does not parse.
bool ReadExtraWindowRequest(const std::string& argument, ExtraWindowRequest& out);

// The most extra windows one widget has open at once. Each window costs a movie player and pictures of its
// size, and a movie that opens itself would otherwise open windows until the engine runs out of memory.
constexpr size_t kMaxExtraWindows = 8;

// Keeps a window rectangle inside the work area: no wider or taller than it, moved in where it sticks out.
// A movie cannot ask for a window larger than the screen (its pictures would not fit in memory).
void FitIntoWorkArea(RECT& rect, const RECT& area);

// Where an extra window goes: the window rectangle for the placement type (0 beside the owner, 1 at the
// pointer, 2 at a screen position, 3 centred, 4 at a random place), with the caption and borders of style 1
// added to the movie's size, then fitted into the screen's work area. false for a type without a rectangle
// (below 0 or above 4).
bool PlaceExtraWindow(const ExtraWindowRequest& request, const RECT& owner, int cursorX, int cursorY,
                      const ScreenMetrics& screen, const RECT& workArea, int random, RECT& out);

// A window id: the handle in lower-case hexadecimal, no prefix.
std::string ExtraWindowId(HWND window);

class CFlashChildWnd : public CFlashHostWnd {
public:
    CFlashChildWnd(CFlashWidgetWnd* owner, std::string uid, std::string data);
    ~CFlashChildWnd() override;

    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override;
    void OnFlashCallEvent(const std::string& request) override;

    // Makes the window: style 0 a transparent layered popup, style 1 an ordinary captioned window with a
    // windowed control titled title. false when it could not be made.
    bool Open(int style, const RECT& rect, const std::string& title);
    // Plays the movie and shows the window.
    void Play(const std::string& contentFolder, const std::string& moviePath);

    const std::string& WindowId() const { return m_windowId; }
    const std::string& Uid() const { return m_uid; }
    const std::string& Data() const { return m_data; }
    void SetData(const std::string& data) { m_data = data; }
    // The handle the window was made with; it names the window in its reports after it has gone.
    HWND Handle() const { return m_handle; }
    int IsEmbedded() const { return m_embedded; }
    bool IsTopmost() const { return (GetExStyle() & WS_EX_TOPMOST) != 0; }
    // Its movie opens addresses through its widget's gate.
    BrowserOpenGate* OpenGate() override { return m_owner ? m_owner->OpenGate() : nullptr; }
    std::string GateOwnerId() const override { return m_owner ? m_owner->GateOwnerId() : std::string(); }
    // Brought to the front without changing whether it stays on top.
    void BringForward();
    // The extra window's part of SetAllTopmost: on top for a non-zero value (remembering whether it was),
    // back to what it was for 0.
    void ApplyTopmost(int value);

protected:
    LRESULT OnCreateWindow() override;

private:
    LRESULT OnTimer(WPARAM id);
    void CloseHandling();
    void Report(FlashChildReport kind);

    std::string m_data;
    std::string m_windowId;
    std::string m_uid;
    int32_t m_embedded = 0;
    CFlashWidgetWnd* m_owner;
    int32_t m_wasTopmost = 0;
    HWND m_handle = nullptr;
    // Cleared when the object goes: a call into its movie turns the loop, which may delete it.
    std::shared_ptr<bool> m_alive;
};

}  // namespace kelo
