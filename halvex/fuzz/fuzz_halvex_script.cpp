// The stand-in's script as its file gives it: the line reader, then every line run by the driver's
// timer against a server and settings that only look at what they are given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/core/WidgetListStore.h"
#include "client/core/WidgetRequestResult.h"
#include "halvex/HalvexDriver.h"
#include "halvex/HalvexStandIn.h"
#include "halvex/tests/NullFenwoServer.h"
#include "include/IServerFactory.h"

namespace kelo {
namespace {

void Touch(const std::string& text) {
    if (text.find('\n') != std::string::npos) std::abort();  // one line, one command
}

class Server : public NullFenwoServer {
public:
    void StartWidget(std::string id, int32_t, const WidgetStartPoint*) override { Touch(id); }
    int32_t StopWidget(const std::string& id) override {
        Touch(id);
        return 1;
    }
    void Login(const std::string& user, const std::string& password) override {
        Touch(user);
        Touch(password);
    }
};

class Config : public IConfig {
public:
    int GetTopmost() override { return 0; }
    int GetAutoHideShell() override { return 0; }
    int GetAutoRun() override { return 0; }
    int GetAutoUpdate() override { return 0; }
    int GetReserved() override { return 1; }
    int GetAutoSavePassword() override { return 0; }
    int GetAutoLogin() override { return 0; }
    int GetHotKey() override { return 0; }
    void SetTopmost(int) override {}
    void SetAutoHideShell(int) override {}
    void SetAutoRun(int) override {}
    void SetAutoUpdate(int) override {}
    void SetReserved(int) override {}
    void SetAutoSavePassword(int) override {}
    void SetAutoLogin(int) override {}
    BOOL RegisterHotKey(HWND, int) override { return 1; }
    const ConfigPropertyList* GetPropertyList() override { return &m_properties; }
    void SetProperty(const std::string& name, const std::string& value) override {
        Touch(name);
        Touch(value);
    }
    void GetProperty(const std::string&, std::string& value) override { value.clear(); }
    void RemoveProperty(const std::string&) override {}
    void ClearProperties() override {}

private:
    ConfigPropertyList m_properties;
};

class Factory : public IServerFactory {
public:
    Factory(IFenwoServer* server, IConfig* config) : m_server(server), m_config(config) {}
    IFenwoServer* GetServer() override { return m_server; }
    IConfig* GetConfig() override { return m_config; }

private:
    IFenwoServer* m_server;
    IConfig* m_config;
};

}  // namespace
}  // namespace kelo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo;
    FuzzedDataProvider provider(data, size);
    Server server;
    Config config;
    // Mostly with both, now and then without one: each command then takes its own refusal.
    const uint8_t parts = provider.ConsumeIntegral<uint8_t>();
    Factory factory(parts & 1 ? nullptr : &server, parts & 2 ? nullptr : &config);
    const std::deque<std::string> lines =
        halvex::ScriptDriver::ParseScript(provider.ConsumeRemainingBytesAsString());
    for (const std::string& line : lines)
        if (line.empty() || line[0] == '#' || line.find('\n') != std::string::npos) std::abort();

    halvex::StandIn standIn(&factory, "", "");
    standIn.Start();
    halvex::ScriptDriver driver(standIn, lines);
    if (!driver.Start()) std::abort();
    // One tick per line, and one more for the script's end.
    for (size_t i = 0; i <= lines.size(); ++i) SendMessage(driver.GetHwnd(), WM_TIMER, 1, 0);
    driver.Stop();
    return 0;
}
