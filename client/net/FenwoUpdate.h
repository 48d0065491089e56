#pragma once
// The client's binding of the update library Tamsun. At start-up it asks the web service's manager page for
// the current build (AgentVersionQuery) and, unless the answer is -1, hands it to the library, which does
// the rest on the client's message loop (download, prompt, and the updater's start).
//
// The query runs on a worker of its own and its answer comes back to the user-interface thread as a
// message, so a slow or unreachable web service holds up neither the hub nor the engine. The library is
// released (Release with 600, then unloaded) when the binding is destroyed, which the main window does at an
// explicit point of the shutdown.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/WinTypes.h"

namespace kelo {

class MessageWindow;

class IUpdate {
public:
    // Sets up a verified package through the updater; no caller in the client.
    virtual bool InstallNewVersion() = 0;
    // Starts the update check; returns at once.
    virtual void CheckForUpdate(HWND window) = 0;
    virtual ~IUpdate() = default;
};

// The body of the version query as a build number: leading white space and a sign allowed, reading stops at
// the first other character; an empty or unreadable body counts as 0.
int32_t ReadAnnouncedBuild(const std::string& body);

// The client's version text as the library compares it.
constexpr const char* kClientVersion = "6.10.360";

class FenwoUpdate final : public IUpdate {
public:
    // Loads the library by its bare name (from the program's folder); a library named otherwise is for tests,
    // and so is another folder for the updater (with its trailing '/'; empty: the program's folder).
    explicit FenwoUpdate(const std::string& libraryName = "Tamsun.dll", std::string updaterFolder = {});
    // Stops a query still under way, then Release (600) and unload.
    ~FenwoUpdate() override;

    bool InstallNewVersion() override;
    void CheckForUpdate(HWND window) override;

    // The query's address: the manager page with "?cmd=agentversion".
    static std::string QueryAddress();
    // Whether the query's answer has been handled.
    bool Answered() const { return m_answered; }

private:
    class VersionQuery;
    void OnAnswer();

    std::unique_ptr<DynamicLibrary> m_library;
    std::unique_ptr<MessageWindow> m_window;
    std::unique_ptr<VersionQuery> m_query;
    std::string m_updaterFolder;
    int32_t m_build = 0;  // lives as long as the library may read it
    bool m_answered = false;
};

std::unique_ptr<IUpdate> MakeUpdateBinding();

}  // namespace kelo
