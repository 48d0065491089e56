#pragma once
// A container for the Pontek control, as a browser page holds it: it finds the control's library through
// the class registration, creates the control on its own thread, asks it to be safe for scripting, gives
// it its site (which answers the page's address), connects a sink for the events and plays pages that
// call the control. Events are recorded as lines ("event OnStatus 1 w1") in the order they arrive; one that
// arrives on another thread than the control's is marked "(other thread)".

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "browserhelpers/activex/Pontek.h"
#include "tests/hosts/PagePlayer.h"

namespace kelo::hosts {

class ControlDriver final : public IPageHost,
                            private pontek::IHelperActiveXEvents,
                            private pontek::IHelperSite {
public:
    ControlDriver() = default;
    // Disconnects the sink and releases the control on this thread.
    ~ControlDriver();
    ControlDriver(const ControlDriver&) = delete;
    ControlDriver& operator=(const ControlDriver&) = delete;

    // Loads the library at modulePath and runs its registration export.
    static pontek::HRESULT Register(const std::string& modulePath);
    static pontek::HRESULT Unregister(const std::string& modulePath);
    // The library registered for the control's class, empty when there is none.
    static std::string RegisteredModule();

    // Creates the control by its class id through the registration.
    bool Create(std::string& problem);
    void Release();
    pontek::IHelperActiveX* Control() const { return m_control; }

    // What the site answers for the page's address; unknown: it answers nothing.
    void SetLocation(const std::string& url, bool known = true);
    // Events are also written to out as they arrive (may be null).
    void EchoEvents(std::ostream* out) { m_echo = out; }
    std::vector<std::string> Events() const { return m_events; }
    // With a sink connected, events are recorded; Disconnect stops that.
    void Disconnect();

    // IPageHost
    bool Call(const std::string& method, const std::vector<PageArg>& args, CallOutcome& outcome) override;
    bool Command(const std::string& verb, const std::vector<PageArg>& args, std::string& line) override;
    bool Pump(const std::function<bool()>& done, int timeoutMs) override;

private:
    void OnStatus(int32_t lStatus, const char* strID) override;
    void OnFinish(int32_t lError, const char* strID) override;
    void OnProgress(int32_t lProgress, const char* strID) override;
    bool GetLocationURL(std::string& url) override;
    void Record(const std::string& line);

    pontek::IHelperActiveX* m_control = nullptr;
    pontek::IHelperConnectionPoint* m_connection = nullptr;
    uint32_t m_cookie = 0;
    std::string m_location;
    bool m_locationKnown = false;
    std::vector<std::string> m_events;
    std::ostream* m_echo = nullptr;
    std::thread::id m_thread;
};

}  // namespace kelo::hosts
