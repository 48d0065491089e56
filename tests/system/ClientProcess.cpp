/*
 * Spawns a program in a private folder tree and follows it through waitpid and /proc. Install
 * fills the tree, and Start writes the collected settings to disk before it spawns, so settings
 * and environment values must be set before Start. The waits poll every 20 ms through Running,
 * which reaps the child and keeps its result in m_exit; the destructor reads the same field to
 * decide whether there is still a process to kill.
 */
#include "tests/system/ClientProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/TestTime.h"

extern char** environ;

namespace fs = std::filesystem;

namespace systemtest {
namespace {

// Socket inodes the process holds open; none once it is gone (also when it ends during the walk).
std::set<unsigned long> SocketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        std::string target = fs::read_symlink(it->path(), ignored).string();
        // A link target looks like "socket:[12345]": the prefix is 8 characters long, and strtoul
        // stops at the bracket, giving 12345.
        if (target.rfind("socket:[", 0) == 0) inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
    }
    return inodes;
}

}  // namespace

ClientProcess::ClientProcess(const std::string& name) {
    // The process id separates test processes and the counter separates clients within one, so two
    // clients named "a" in process 4321 get kelo-a-4321-0 and kelo-a-4321-1.
    static std::atomic<int> counter{0};
    m_root = fs::temp_directory_path() /
             ("kelo-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(m_root);
    for (const char* folder : {"install", "runtime", "config", "data"}) {
        fs::create_directories(m_root / folder);
        chmod((m_root / folder).c_str(), 0700);
    }
}

ClientProcess::~ClientProcess() {
    // Once m_exit is set the child has been reaped and its id may belong to another process, so it
    // must not be signalled.
    if (m_pid > 0 && !m_exit) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

bool ClientProcess::Install(const std::vector<std::string>& libraries) {
    std::error_code error;
    const fs::path bin = KELO_BIN_DIR;
    fs::copy_file(bin / "KeloFenwo", InstallFolder() / "KeloFenwo", fs::copy_options::overwrite_existing,
                  error);
    if (error) return false;
    for (const std::string& library : libraries) {
        // Stops at the first file that can't be copied; those copied before it stay in the folder.
        fs::copy_file(bin / library, InstallFolder() / library, fs::copy_options::overwrite_existing, error);
        if (error) return false;
    }
    return true;
}

std::vector<std::string> ClientProcess::Environment() const {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        size_t equals = text.find('=');
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    values["KELO_SETTINGS"] = (m_root / "settings.conf").string();
    values["KELO_REGISTRY"] = (m_root / "registry").string();
    values["XDG_RUNTIME_DIR"] = (m_root / "runtime").string();
    values["XDG_CONFIG_HOME"] = (m_root / "config").string();
    values["XDG_DATA_HOME"] = (m_root / "data").string();
    values["HOME"] = m_root.string();
    values["KELO_HALVEX_LOG"] = (m_root / "halvex.log").string();
    // Applied last, so a value from SetEnvironment also wins over the folder variables set above.
    for (const auto& [name, value] : m_environment) values[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : values) out.push_back(name + "=" + value);
    return out;
}

bool ClientProcess::Start() {
    {
        // The inner block closes the stream, which flushes the file before the client can read it.
        std::ofstream settings(m_root / "settings.conf");
        for (const auto& [name, value] : m_settings) settings << name << "=" << value << "\n";
    }
    chmod((m_root / "settings.conf").c_str(), 0600);
    // Running reports false while an exit result is held, so a result from an earlier run has to
    // go first.
    m_exit.reset();
    m_pid = StartProgram({(InstallFolder() / "KeloFenwo").string()});
    return m_pid > 0;
}

pid_t ClientProcess::StartProgram(const std::vector<std::string>& arguments) const {
    std::vector<std::string> environment = Environment();
    std::vector<char*> envp;
    // These pointers refer to the strings in the vector, which must stay unchanged until the spawn
    // returns.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened in the child as descriptor 2, below the range closed next. Append mode
    // keeps earlier output when several programs share it.
    if (!m_errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The standard descriptors only, as a desktop starts a program: whatever else the program holds open
    // across exec is then its own doing, which the descriptor checks look for.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // No PATH search is done, so the first argument must be a path to the program. Failure comes
    // back as the result, not through errno.
    int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

std::vector<int> ClientProcess::ListeningPorts() const {
    std::vector<int> ports;
    if (m_pid <= 0) return ports;
    std::set<unsigned long> inodes = SocketInodes(m_pid);
    // This table covers the whole network namespace, so rows are matched to the process by socket
    // inode.
    std::ifstream table("/proc/" + std::to_string(m_pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const size_t colon = local.find(':');
        // State 0A is a listening socket in the kernel's table.
        if (state != "0A" || !inodes.count(inode) || colon == std::string::npos) continue;
        // The port is hexadecimal after the colon: "0100007F:1F90" gives 8080.
        ports.push_back(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
    return ports;
}

namespace {

std::chrono::steady_clock::time_point DeadlineOf(std::optional<std::chrono::milliseconds> timeout) {
    return timeout ? std::chrono::steady_clock::now() + *timeout : kelo::test::TestDeadline();
}

}  // namespace

std::optional<int> ClientProcess::WaitListeningPort(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = DeadlineOf(timeout);
    // The limit is tested before the first look, so a timeout of zero returns nothing without
    // reading the table.
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<int> ports = ListeningPorts();
        if (!ports.empty()) return ports.front();
        if (!Running()) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    // Only a wait on the test's own time is reported; a caller who gave a limit may expect it to
    // run out.
    if (!timeout) kelo::test::ReportWaitRanOut("WaitListeningPort");
    return std::nullopt;
}

bool ClientProcess::Running() {
    if (m_pid <= 0 || m_exit) return false;
    int status = 0;
    pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == 0) return true;
    // A child can be reaped only once, so its result is kept: exit(3) gives 3, death by a signal
    // gives -1.
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

std::optional<int> ClientProcess::WaitExit(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = DeadlineOf(timeout);
    // Unlike the port wait, this checks the process before the limit, so a timeout of zero still
    // picks up a client that has already ended.
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!timeout) kelo::test::ReportWaitRanOut("WaitExit");
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Nothing is held if no client was started, and a negative value marks a signal.
    if (!m_exit || *m_exit < 0) return std::nullopt;
    return m_exit;
}

void ClientProcess::UseClientRuntimeFolder() const {
    // Changes the whole calling process, so the latest call wins. Clients are unaffected, as
    // Environment sets this variable for each of them.
    setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
}

}  // namespace systemtest
