#pragma once
// The desktop window of a running movie widget (kind 1): a movie host window that the main frame drives
// through IWidgetStartupWnd. It answers the calls of the widget's main movie (its window, the user, the
// message bus, the extra windows, the widget's data and menu items), calls the movie when the window
// closes, when an extra window reports OK or Apply, for the Preferences command and to deliver widget
// messages, shows the widget menu, and reports its close and the movie's message-bus requests to the
// frame. The extra windows a movie opens (FlashChildWnd.h) belong to it.

#include <memory>
#include <string>
#include <vector>

#include "engine/FlashHostWnd.h"
#include "engine/WidgetInstance.h"
#include "engine/WidgetStartupWnd.h"

class TiXmlDocument;
class TiXmlElement;
typedef struct _GtkWidget GtkWidget;

namespace kelo {

class CFlashChildWnd;

// Reports of the extra windows to their owner: wParam one of the kinds below, lParam the extra window's
// handle (a window closed meanwhile names nothing any more, so a late report finds no window).
constexpr UINT WM_FLASH_CHILD_NOTIFY = 2028;
enum FlashChildReport {
    kChildClosed = 0,
    kChildOk = 1,
    kChildCancel = 2,
    kChildApply = 3,
    kChildCloseSuper = 4,
};

// The argument of the calls that take XML: a sequence of top-level elements, read through the shared
// bounded reader. An element that is missing or has no text reads as 0 or the empty text.
class CallFragment {
public:
    explicit CallFragment(const std::string& text);
    ~CallFragment();
    CallFragment(const CallFragment&) = delete;
    CallFragment& operator=(const CallFragment&) = delete;

    bool Parsed() const { return m_parsed; }
    const TiXmlElement* Element(const char* name) const;
    // The element's text; false when it is missing or has none.
    bool Text(const char* name, std::string& out) const;
    std::string Text(const char* name) const;
    int Number(const char* name) const;

private:
    std::unique_ptr<TiXmlDocument> m_doc;
    bool m_parsed = false;
};

// The payload of a message-bus call: its "context" element, printed by TinyXML's printer (four spaces per
// level, a line end after each line); empty when the argument does not parse or has no context.
std::string PrintMessagePayload(const std::string& argument);

// The UserInfo document a movie gets from GetUserAuthed: the XML declaration, then UserInfo holding user
// and login (their texts escaped).
std::string BuildUserInfoDocument(const std::string& user, const std::string& login);

// The widget menu: about (with the widget's name when the engine has its main window), preferences (greyed
// below manifest version 3), the widget's own items, close.
std::vector<WidgetMenuEntry> BuildFlashWidgetMenu(const WidgetInstance& instance, bool engineHasMainWindow);

class CFlashWidgetWnd : public CFlashHostWnd, public CWidgetStartupWnd {
public:
    CFlashWidgetWnd(HWND mainFrame, const WidgetInstance& instance);
    ~CFlashWidgetWnd() override;

    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override;
    void OnFlashCallEvent(const std::string& request) override;

    // IWidgetStartupWnd
    bool Create(uint32_t style, HWND parent, const RECT& rect, uint32_t exStyle) override;
    // Loads the movie and shows the window; false when the file is no movie (a failed start).
    bool LoadContent(const std::string& path, bool show) override;
    bool Reparent(uint32_t style, HWND parent, uint32_t exStyle, int mode) override;
    int BringToTop() override;
    int SetTopmost(int value) override;
    void SetAllTopmost(int value) override;
    void Delete() override;
    void DeliverMessage(const std::string& text) override;

    // The extra windows (NewWindow): opened or brought forward, their window id; empty when the argument
    // does not parse, names no movie file inside the widget's folder, kMaxExtraWindows are open already,
    // or no window could be made.
    std::string OpenExtraWindow(const std::string& argument);
    // The first extra window with that id is removed; an unknown id does nothing.
    void CloseExtraWindow(const std::string& windowId);
    void RemoveExtraWindow(CFlashChildWnd* window);
    // Every extra window but except gets the widget's data text and a call of onInitAgain.
    void ReinitExtraWindows(CFlashChildWnd* except);
    const std::vector<std::unique_ptr<CFlashChildWnd>>& ExtraWindows() const { return m_extraWindows; }

    // What the widget's movies, its extra windows' too, open in the user's browser.
    BrowserOpenGate* OpenGate() override { return &m_openGate; }
    std::string GateOwnerId() const override { return m_instance.info.id; }

    // Whether a movie path lies in the widget's own unpacked folder (only those movies get the user's
    // login).
    bool IsOwnMovie(const std::string& path) const;

protected:
    LRESULT OnCreateWindow() override;
    void CloseHandling() override;
    WidgetMenu MenuEntries() override;
    void OnMoved(int x, int y) override;
    // The object of a new extra window, before its window exists.
    virtual std::unique_ptr<CFlashChildWnd> NewExtraWindow(const std::string& uid, const std::string& data);

private:
    LRESULT OnTimer(WPARAM id);
    LRESULT OnCommand(WPARAM id);
    LRESULT OnChildNotify(WPARAM kind, LPARAM window);
    int32_t MessageCall(const std::string& name, const std::vector<std::string>& arguments);
    std::string UserInfoReply();
    void AskDelete();
    void CloseExtraWindows();
    CFlashChildWnd* FindExtraWindow(HWND handle) const;
    void CallInitAgain();

    std::vector<std::unique_ptr<CFlashChildWnd>> m_extraWindows;
    BrowserOpenGate m_openGate;
    // Cleared when the object goes: a call into a movie turns the loop, which may delete it.
    std::shared_ptr<bool> m_alive;
};

}  // namespace kelo
