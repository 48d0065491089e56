#pragma once
// Galvo, the application-widgets server: desktop programs connect on 127.0.0.1, prove the signed-in user
// and name their application type and version, and are bound to the application widget the host
// registered for them. Built on ACE: a reactor run by a thread of its own, an acceptor, and one service
// handler per connection.
//
// Threads: the reactor thread owns every connection (reads, framing, dispatch, writes, closing). The
// host's thread only changes the widget table and the user under the lock and hands sends and closes to
// the reactor thread as commands that name a connection by its serial number, so no host call ever
// touches a connection that may be going away. No callback is made with the lock held.
//
// Idle connections cannot fill it: a connection that sends no line within GalvoFirstLineMs is closed, a
// process holds at most GalvoConnectionsPerProcess connections, and the reactor (ACE's epoll reactor) takes
// every descriptor the process may open, not only those below 1024 as ACE's select reactor does.

#include <ace/Acceptor.h>
#include <ace/Message_Block.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "connectors/common/LineMessage.h"
#include "connectors/galvo/GalvoDescriptors.h"
#include "connectors/galvo/GalvoPeers.h"
#include "include/IGalvo.h"

namespace kelo {

class CAppClient;

// The longest line a program may send (its "\r\n" fills the rest of the 8192-byte pending buffer).
constexpr size_t kGalvoMaxLine = 8190;
constexpr size_t kGalvoReadSize = 4096;
// A program sends its first line as soon as it has connected; a connection still silent after this long is
// not a program of the protocol's (GalvoFirstLineMs).
constexpr long long kGalvoFirstLineMs = 10000;
// A program binds one widget per connection; a few widgets of one program are many
// (GalvoConnectionsPerProcess).
constexpr long long kGalvoConnectionsPerProcess = 16;
// The reactor's reach, and the soft limit of open descriptors Galvo raises the process's to (never above the
// hard limit, never lowering it).
constexpr size_t kGalvoDescriptors = 65536;

class IRecvClientMsg {
public:
    virtual bool OnRecvClientMsg(const std::string& line, CAppClient* connection) = 0;
    // Whether a new connection of this user's, whose peer's socket is the given one (0: not known), is
    // served.
    virtual bool AdmitConnection(CAppClient* connection, ino_t peerSocket) = 0;
    virtual void OnConnectionClosing(CAppClient* connection) = 0;
    virtual void OnConnectionEastablished(CAppClient* connection) = 0;

protected:
    ~IRecvClientMsg() = default;
};

// A stream whose writes wait in its message queue until the socket takes them. Reactor thread only.
class CSyncStream : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> {
public:
    // On the given reactor: ACE's default made its process-wide select reactor for the first connection
    // (and raised the process's limit of open descriptors to 1024 where it was lower).
    explicit CSyncStream(ACE_Reactor* reactor) : ACE_Svc_Handler(nullptr, nullptr, reactor) {}

    int open(void* acceptor) override;
    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // False closes the connection.
    virtual bool OnRecvData(const char*, size_t) { return true; }
    virtual bool SendData(const char* data, size_t length);
    virtual void OnConnectionClosing() {}
    virtual void OnConnectionEastablished() {}
    // Whether a connection of this user's is served; false closes it before anything of it is read.
    virtual bool Admit(ino_t) { return true; }

protected:
    bool m_closing = false;
};

// One accepted connection.
class CAppClient : public CSyncStream {
public:
    explicit CAppClient(ACE_Reactor* reactor = nullptr) : CSyncStream(reactor) {}

    // A connection whose first bytes are not "MsgID=" is closed before anything of it is handled.
    bool OnRecvData(const char* data, size_t length) override;
    void OnConnectionClosing() override;
    void OnConnectionEastablished() override;
    bool Admit(ino_t peerSocket) override;
    // The first line did not come in time.
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;

    void SetReceiver(IRecvClientMsg* receiver, uint64_t serial, const ACE_Time_Value& firstLineLimit) {
        m_receiver = receiver;
        m_serial = serial;
        m_firstLineLimit = firstLineLimit;
    }
    uint64_t Serial() const { return m_serial; }
    // The process counted as holding the other end; 0 when none is.
    pid_t Process() const { return m_process; }
    void SetProcess(pid_t process) { m_process = process; }
    const std::string& AppWidgetID() const { return m_appWidgetId; }
    void SetAppWidgetID(const std::string& id) { m_appWidgetId = id; }

private:
    LineFramer m_framer{false, kGalvoMaxLine};
    size_t m_prefixSeen = 0;  // how much of "MsgID=" the connection's first bytes matched
    IRecvClientMsg* m_receiver = nullptr;
    std::string m_appWidgetId;
    uint64_t m_serial = 0;
    ACE_Time_Value m_firstLineLimit;
    long m_firstLineTimer = -1;  // until the first line came
    pid_t m_process = 0;
};

class CGalvo;

class CAppAcceptor : public ACE_Acceptor<CAppClient, CCloseOnExecAcceptor> {
public:
    explicit CAppAcceptor(CGalvo& owner) : m_owner(owner) {}
    int make_svc_handler(CAppClient*& handler) override;
    // Out of descriptors (or memory): accepting pauses for a moment instead of spinning on a listening
    // socket that stays readable; the waiting programs are accepted once descriptors are free again.
    int handle_accept_error() override;
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    // Ends a pause's timer (Stop, before the reactor goes).
    void CancelPause();

private:
    CGalvo& m_owner;
    long m_pause = -1;
};

// Runs the reactor's event loop on a thread of its own.
class CReactorThread : public ACE_Task_Base {
public:
    int Begin(ACE_Reactor* reactor);
    // Ends the loop and waits for the thread; nothing when it does not run.
    void Finish();
    int svc() override;

private:
    ACE_Reactor* m_reactor = nullptr;
    bool m_running = false;
};

struct AppWidgetRecord {
    std::string widgetId;
    std::string appType;
    std::string appVersion;
    uint64_t bound = 0;  // the serial of the bound connection, 0 when none
};

class CGalvo final : public IGalvo, public IRecvClientMsg {
public:
    explicit CGalvo(IGalvoCallback* callback);
    ~CGalvo();

    bool Open(int port) override;
    bool Stop() override;
    int SetUserInfo(const std::string& userName, int64_t userId) override;
    bool AddAppWidget(const std::string& widgetId, const std::string& appType,
                      const std::string& appVersion) override;
    bool RemoveAppWidget(const std::string& widgetId) override;
    bool NotifyCloseAppWidget(const std::string& widgetId) override;
    bool SendAppWidgetData(const std::string& widgetId, const std::string& data) override;
    bool ShowAppMainUI(const std::string& widgetId) override;

    bool OnRecvClientMsg(const std::string& line, CAppClient* connection) override;
    bool AdmitConnection(CAppClient* connection, ino_t peerSocket) override;
    void OnConnectionClosing(CAppClient* connection) override;
    void OnConnectionEastablished(CAppClient* connection) override;

    // The acceptor's new connection: numbered and listed (reactor thread).
    void Adopt(CAppClient* connection);

private:
    // Runs the host's commands on the reactor thread.
    class CommandRunner : public ACE_Event_Handler {
    public:
        explicit CommandRunner(CGalvo& owner) : m_owner(owner) {}
        int handle_exception(ACE_HANDLE) override;

    private:
        CGalvo& m_owner;
    };
    struct Command {
        uint64_t serial;
        bool close;
        std::string bytes;
    };

    int OnAppConnectRq(const LineFields& fields, CAppClient* connection, std::string& widgetId);
    // Queues the line for the program bound to the widget; false when none is.
    bool SendToBound(const std::string& widgetId, const std::string& line);
    void Post(Command command);
    void RunCommands();
    void Unbind(uint64_t serial, std::vector<std::string>& released);

    ACE_Thread_Mutex m_lock;
    std::map<std::string, AppWidgetRecord> m_widgets;
    std::string m_userName;
    std::string m_userId;
    IGalvoCallback* m_callback;
    std::deque<Command> m_commands;

    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<CAppAcceptor> m_acceptor;
    CReactorThread m_thread;
    CommandRunner m_runner{*this};
    // Reactor thread only (and the host's thread once the reactor has stopped).
    std::map<uint64_t, CAppClient*> m_connections;
    uint64_t m_nextSerial = 1;
    std::map<pid_t, long long> m_perProcess;  // connections served per process holding their other end
    std::map<uint64_t, ino_t> m_unresolved;   // peers' sockets of connections whose holder is not known yet
    CPeerProcesses m_peerProcesses;
    // Settings, read by Open.
    ACE_Time_Value m_firstLineLimit;
    long long m_connectionsPerProcess = kGalvoConnectionsPerProcess;
};

}  // namespace kelo
