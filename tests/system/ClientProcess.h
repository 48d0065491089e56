#pragma once
// The built client program run as a real process from an install folder of its own: the program and its
// libraries copied into a temporary folder, with the settings, registry, runtime and configuration folders
// of this test process only, so that tests run side by side.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace systemtest {

using namespace std::chrono_literals;

class ClientProcess {
public:
    // Makes the folders below a fresh temporary root; nothing is started yet.
    explicit ClientProcess(const std::string& name);
    // Ends a client still running (SIGKILL) and removes the root.
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Copies the program and the given libraries (file names in the build's program folder).
    bool Install(const std::vector<std::string>& libraries);
    // Lines for the settings file (name=value).
    void SetSetting(const std::string& name, const std::string& value) { m_settings[name] = value; }
    // An environment variable of the client (and of the programs it starts), over the inherited ones.
    void SetEnvironment(const std::string& name, const std::string& value) { m_environment[name] = value; }
    // The client's standard error (and that of the programs it starts) goes to this file.
    void SetErrorFile(const std::filesystem::path& path) { m_errorFile = path; }

    bool Start();
    pid_t Pid() const { return m_pid; }
    // The waits below take the test's own time (kelo::test::TestDeadline) when given no limit: a client
    // starting or ending on a busy machine is slow, not broken.
    // The TCP port the client listens on at 127.0.0.1, once it does.
    std::optional<int> WaitListeningPort(std::optional<std::chrono::milliseconds> timeout = {});
    // Every TCP port the process listens on now.
    std::vector<int> ListeningPorts() const;
    bool Running();
    // The exit code, or nothing when the process did not end in time (or died of a signal).
    std::optional<int> WaitExit(std::optional<std::chrono::milliseconds> timeout = {});

    // Starts another program with the client's environment (a second engine, for example); its process
    // id, or -1. The caller waits for it.
    pid_t StartProgram(const std::vector<std::string>& argv) const;

    // Points this process at the client's runtime folder, to find its published window.
    void UseClientRuntimeFolder() const;

    const std::filesystem::path& Root() const { return m_root; }
    std::filesystem::path InstallFolder() const { return m_root / "install"; }

private:
    std::vector<std::string> Environment() const;

    std::filesystem::path m_root;
    std::map<std::string, std::string> m_settings;
    std::map<std::string, std::string> m_environment;
    std::filesystem::path m_errorFile;
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

}  // namespace systemtest
