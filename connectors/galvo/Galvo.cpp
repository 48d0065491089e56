#include "connectors/galvo/Galvo.h"

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/PeerCredentials.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

using Guard = ACE_Guard<ACE_Thread_Mutex>;

// ACE's log facility carries the traces; like every trace of the project it speaks only when asked, and
// the texts of peers and the client go into its lines escaped (TraceEscaped), one line each.
void QuietLogUnlessTracing() {
    if (!TraceEnabled()) ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
}

// The reactor's size: every descriptor below it can be watched. ACE's epoll reactor sets the process's soft
// limit of open descriptors to its size, so no descriptor the process opens lies beyond its reach; the limit
// is raised towards the hard one where it is lower (a desktop session's is often 1024), never lowered.
size_t ReactorSize() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kGalvoDescriptors;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kGalvoDescriptors);
    return static_cast<size_t>(std::max(limit.rlim_cur, wanted));
}

}  // namespace

// ---- CSyncStream ----

int CSyncStream::open(void*) {
    // Any local user can reach a loopback port: only this user's programs are served. The kernel's socket
    // diagnostics name the peer's socket at once; its socket table, read whole, only where they cannot be
    // asked.
    bool asked = false;
    const std::optional<LoopbackPeer> other = FindLoopbackPeer(peer().get_handle(), asked);
    const std::optional<uid_t> owner = other   ? std::optional<uid_t>(other->uid)
                                       : asked ? std::nullopt
                                               : LoopbackTcpPeerUid(peer().get_handle());
    if (!owner || *owner != getuid()) {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("(%P|%t) connection of another user refused\n")));
        return -1;
    }
    if (!Admit(other ? other->inode : 0)) return -1;
    if (!reactor() || reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) return -1;
    ACE_INET_Addr address;
    if (peer().get_remote_addr(address) == 0)
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%P|%t) Connection from %C\n"), address.get_host_addr()));
    OnConnectionEastablished();
    return 0;
}

int CSyncStream::handle_input(ACE_HANDLE) {
    char buffer[kGalvoReadSize];
    ssize_t n = peer().recv(buffer, sizeof buffer);
    if (n > 0) return OnRecvData(buffer, static_cast<size_t>(n)) ? 0 : -1;
    if (n < 0 && (errno == EWOULDBLOCK || errno == EINTR)) return 0;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%P|%t) Connection closed\n")));
    return -1;
}

bool CSyncStream::SendData(const char* data, size_t length) {
    ACE_Message_Block* block = nullptr;
    ACE_NEW_RETURN(block, ACE_Message_Block(length), false);
    block->copy(data, length);
    const bool wasEmpty = msg_queue()->is_empty();
    ACE_Time_Value now = ACE_Time_Value::zero;
    if (putq(block, &now) == -1) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("(%P|%t) %p; discarding data\n"), ACE_TEXT("enqueue failed")));
        block->release();
        return false;
    }
    if (wasEmpty) reactor()->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK);
    return true;
}

int CSyncStream::handle_output(ACE_HANDLE) {
    ACE_Message_Block* block = nullptr;
    ACE_Time_Value now = ACE_Time_Value::zero;
    while (getq(block, &now) != -1) {
        // MSG_NOSIGNAL: a program that closed without reading must not end the host with SIGPIPE.
        ssize_t sent = peer().send(block->rd_ptr(), block->length(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EWOULDBLOCK && errno != EINTR) {
            ACE_DEBUG((LM_ERROR, ACE_TEXT("(%P|%t) %p\n"), ACE_TEXT("send")));
            block->release();
            continue;
        }
        if (sent > 0) block->rd_ptr(static_cast<size_t>(sent));
        if (block->length() > 0) {
            ungetq(block);
            break;
        }
        block->release();
    }
    if (msg_queue()->is_empty()) reactor()->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
    return 0;
}

int CSyncStream::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
    if (mask == ACE_Event_Handler::WRITE_MASK) return 0;
    if (m_closing) return 0;
    m_closing = true;
    OnConnectionClosing();
    return ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>::handle_close(handle, mask);
}

// ---- CAppClient ----

bool CAppClient::OnRecvData(const char* data, size_t length) {
    // Any web page can reach a loopback port: a browser's request (a request line, a header) must not
    // bind a widget with lines hidden in its body, so a stream that does not open with a line of the
    // protocol is closed at once.
    static constexpr std::string_view kPrefix = "MsgID=";
    for (size_t i = 0; i < length && m_prefixSeen < kPrefix.size(); ++i, ++m_prefixSeen) {
        if (data[i] != kPrefix[m_prefixSeen]) {
            ACE_DEBUG((LM_WARNING, ACE_TEXT("(%P|%t) not a line of the protocol: connection closed\n")));
            return false;
        }
    }
    m_framer.Feed(data, length, [this](std::string_view line) {
        if (line.size() < 7 || line.substr(0, 6) != "MsgID=") return;
        if (m_firstLineTimer != -1) {
            reactor()->cancel_timer(m_firstLineTimer);
            m_firstLineTimer = -1;
        }
        if (m_receiver) m_receiver->OnRecvClientMsg(std::string(line), this);
    });
    if (m_framer.Dropped())
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%P|%t) lines longer than %d bytes dropped: %d\n"),
                   static_cast<int>(kGalvoMaxLine), static_cast<int>(m_framer.Dropped())));
    return true;
}

void CAppClient::OnConnectionClosing() {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CAppClient::OnConnectionClosing(),AppWidgetID:%C\n"),
               TraceEscaped(m_appWidgetId).c_str()));
    if (m_receiver) m_receiver->OnConnectionClosing(this);
}

void CAppClient::OnConnectionEastablished() {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CAppClient::OnConnectionEastablished(),connected\n")));
    // No keep-alive in the protocol: a bound program may rightly be silent for hours, and a refused one may
    // ask again much later. Only the first line has a limit, so a connection that never speaks goes.
    if (m_firstLineLimit != ACE_Time_Value::zero)
        m_firstLineTimer = reactor()->schedule_timer(this, nullptr, m_firstLineLimit);
    if (m_receiver) m_receiver->OnConnectionEastablished(this);
}

bool CAppClient::Admit(ino_t peerSocket) {
    return !m_receiver || m_receiver->AdmitConnection(this, peerSocket);
}

int CAppClient::handle_timeout(const ACE_Time_Value& now, const void* act) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("(%P|%t) no line within %d ms: connection closed\n"),
               static_cast<int>(m_firstLineLimit.msec())));
    m_firstLineTimer = -1;
    // Closes and frees this handler.
    return CSyncStream::handle_timeout(now, act);
}

int CAppAcceptor::make_svc_handler(CAppClient*& handler) {
    if (!handler) ACE_NEW_RETURN(handler, CAppClient(reactor()), -1);
    m_owner.Adopt(handler);
    return 0;
}

int CAppAcceptor::handle_accept_error() {
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return 0;
    if (m_pause != -1) return 0;
    ACE_DEBUG((LM_WARNING, ACE_TEXT("(%P|%t) %p: accepting pauses\n"), ACE_TEXT("accept")));
    // Taken out of the reactor rather than suspended: the reactor resumes a handler after its upcall.
    reactor()->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
    m_pause = reactor()->schedule_timer(this, nullptr, ACE_Time_Value(0, 100000));
    return 0;
}

int CAppAcceptor::handle_timeout(const ACE_Time_Value&, const void*) {
    m_pause = -1;
    if (reactor()) reactor()->register_handler(this, ACE_Event_Handler::ACCEPT_MASK);
    return 0;
}

void CAppAcceptor::CancelPause() {
    if (m_pause != -1 && reactor()) reactor()->cancel_timer(m_pause);
    m_pause = -1;
}

// ---- CReactorThread ----

int CReactorThread::Begin(ACE_Reactor* reactor) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CReactorThread::open()\n")));
    m_reactor = reactor;
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) == -1) return -1;
    m_running = true;
    return 0;
}

int CReactorThread::svc() {
    NameThisThread("galvo-reactor");
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("begin CReactorThread::svc...\n")));
    m_reactor->owner(ACE_Thread::self());
    m_reactor->run_reactor_event_loop();
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("end CReactorThread::svc!\n")));
    return 0;
}

void CReactorThread::Finish() {
    if (!m_running) return;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CReactorThread::close()\n")));
    m_reactor->end_reactor_event_loop();
    wait();
    m_running = false;
}

// ---- CGalvo ----

CGalvo::CGalvo(IGalvoCallback* callback) : m_callback(callback) {}

CGalvo::~CGalvo() {
    Stop();
}

bool CGalvo::Open(int port) {
    QuietLogUnlessTracing();
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::Open(),begin...\n")));
    if (m_reactor || port < 0 || port > 65535) return false;
    m_firstLineLimit.msec(
        static_cast<long>(Settings::GetIntInRange("GalvoFirstLineMs", kGalvoFirstLineMs, 1, 86400000)));
    m_connectionsPerProcess =
        Settings::GetIntInRange("GalvoConnectionsPerProcess", kGalvoConnectionsPerProcess, 1, 1 << 20);
    m_reactor = std::make_unique<ACE_Reactor>(new CCloseOnExecReactor(ReactorSize()), true);
    if (!m_reactor->initialized()) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("CGalvo::Open(),reactor")));
        m_reactor.reset();
        return false;
    }
    m_acceptor = std::make_unique<CAppAcceptor>(*this);
    ACE_INET_Addr address(static_cast<u_short>(port), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
    // Non-blocking connections: a program that does not read must not hold the reactor thread in a send.
    if (m_acceptor->open(address, m_reactor.get(), ACE_NONBLOCK, 1, 1) == -1) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("CGalvo::StOpenart(),acceptor open")));
        m_acceptor.reset();
        m_reactor.reset();
        return false;
    }
    if (m_thread.Begin(m_reactor.get()) == -1) {
        m_acceptor.reset();
        m_reactor.reset();
        return false;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::Start(),success!\n")));
    return true;
}

bool CGalvo::Stop() {
    if (!m_reactor) return true;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::Stop(),begin...\n")));
    {
        Guard hold(m_lock);
        if (!hold.locked()) return false;
        m_widgets.clear();
        m_commands.clear();
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::Stop(),end_event_loop\n")));
    // Not under the lock: the reactor thread's handlers take it.
    m_thread.Finish();
    // The loop has ended: what it served is closed here, so a later Open starts clean.
    m_acceptor->CancelPause();
    m_acceptor->close();
    while (!m_connections.empty()) {
        CAppClient* connection = m_connections.begin()->second;
        m_reactor->remove_handler(connection, ACE_Event_Handler::ALL_EVENTS_MASK);
        // A connection the reactor did not know yet is let go by its own close.
        if (!m_connections.empty() && m_connections.begin()->second == connection) connection->close();
    }
    m_reactor->purge_pending_notifications(&m_runner);
    m_acceptor.reset();
    m_reactor.reset();
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::Stop(),completed!\n")));
    return true;
}

int CGalvo::SetUserInfo(const std::string& userName, int64_t userId) {
    Guard hold(m_lock);
    if (!hold.locked()) return -1;
    m_userName = userName;
    m_userId = std::to_string(userId);
    return 0;
}

bool CGalvo::AddAppWidget(const std::string& widgetId, const std::string& appType,
                          const std::string& appVersion) {
    Guard hold(m_lock);
    if (!hold.locked() || m_widgets.count(widgetId)) return false;
    m_widgets[widgetId] = AppWidgetRecord{widgetId, appType, appVersion, 0};
    return true;
}

bool CGalvo::RemoveAppWidget(const std::string& widgetId) {
    uint64_t bound = 0;
    {
        Guard hold(m_lock);
        if (!hold.locked()) return false;
        auto found = m_widgets.find(widgetId);
        if (found == m_widgets.end()) return false;
        bound = found->second.bound;
        m_widgets.erase(found);
    }
    if (bound) {
        // The connection closes on the reactor thread; the record is gone, so it reports nothing there.
        Post(Command{bound, true, {}});
        if (m_callback) m_callback->OnAppWidgetDisconnected(widgetId);
    }
    return true;
}

bool CGalvo::NotifyCloseAppWidget(const std::string& widgetId) {
    ACE_DEBUG(
        (LM_DEBUG, ACE_TEXT("CGalvo::NotifyCloseAppWidget(),WidgetID:%C\n"), TraceEscaped(widgetId).c_str()));
    return SendToBound(widgetId, BuildLine("AppWidgetStopCmd"));
}

bool CGalvo::SendAppWidgetData(const std::string& widgetId, const std::string& data) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::SendAppWidgetData(),WidgetID:%C,Data:%C\n"),
               TraceEscaped(widgetId).c_str(), TraceEscaped(data).c_str()));
    return SendToBound(widgetId, BuildLine("AppWidgetDataToApp", {{"AppData", LineFieldEncode(data)}}));
}

bool CGalvo::ShowAppMainUI(const std::string& widgetId) {
    return SendToBound(widgetId, BuildLine("ShowAppMainUI"));
}

bool CGalvo::SendToBound(const std::string& widgetId, const std::string& line) {
    uint64_t bound = 0;
    {
        Guard hold(m_lock);
        if (!hold.locked()) return false;
        auto found = m_widgets.find(widgetId);
        if (found == m_widgets.end() || !found->second.bound) return false;
        bound = found->second.bound;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CAppClient::SendData(),data:%C!\n"), TraceEscaped(line).c_str()));
    Post(Command{bound, false, line});
    return true;
}

void CGalvo::Post(Command command) {
    bool wake = false;
    {
        Guard hold(m_lock);
        if (!m_reactor) return;
        wake = m_commands.empty();
        m_commands.push_back(std::move(command));
    }
    // Outside the lock: the wake-up may wait for the reactor thread, which takes the lock.
    if (wake) m_reactor->notify(&m_runner, ACE_Event_Handler::EXCEPT_MASK);
}

int CGalvo::CommandRunner::handle_exception(ACE_HANDLE) {
    m_owner.RunCommands();
    return 0;
}

void CGalvo::RunCommands() {
    std::deque<Command> commands;
    {
        Guard hold(m_lock);
        commands.swap(m_commands);
    }
    for (Command& command : commands) {
        auto found = m_connections.find(command.serial);
        if (found == m_connections.end()) continue;  // gone meanwhile: its bytes go with it
        if (command.close)
            m_reactor->remove_handler(found->second, ACE_Event_Handler::ALL_EVENTS_MASK);
        else
            found->second->SendData(command.bytes.data(), command.bytes.size());
    }
}

void CGalvo::Adopt(CAppClient* connection) {
    const uint64_t serial = m_nextSerial++;
    connection->SetReceiver(this, serial, m_firstLineLimit);
    m_connections[serial] = connection;
}

bool CGalvo::AdmitConnection(CAppClient* connection, ino_t peerSocket) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (!peerSocket || getsockname(connection->get_handle(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return true;
    // While no more connections are open than one process may hold, none can hold too many: the holder is
    // looked for only once there are more, so the usual few programs never wait for a search.
    if (static_cast<long long>(m_connections.size()) <= m_connectionsPerProcess) {
        m_unresolved[connection->Serial()] = peerSocket;
        return true;
    }
    std::set<ino_t> sockets = {peerSocket};
    for (const auto& [serial, socket] : m_unresolved) sockets.insert(socket);
    const std::map<ino_t, pid_t> holders = m_peerProcesses.Holders(sockets, local);
    // A socket no process of this user holds (passed on, or its program just ended) counts for none.
    for (const auto& [serial, socket] : m_unresolved) {
        auto holder = holders.find(socket);
        auto open = m_connections.find(serial);
        if (holder == holders.end() || open == m_connections.end()) continue;
        ++m_perProcess[holder->second];
        open->second->SetProcess(holder->second);
    }
    m_unresolved.clear();
    auto holder = holders.find(peerSocket);
    if (holder == holders.end()) return true;
    long long& held = m_perProcess[holder->second];
    if (held >= m_connectionsPerProcess) {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("(%P|%t) connection of process %d refused: it holds %d already\n"),
                   static_cast<int>(holder->second), static_cast<int>(held)));
        return false;
    }
    ++held;
    connection->SetProcess(holder->second);
    return true;
}

void CGalvo::OnConnectionEastablished(CAppClient*) {}

bool CGalvo::OnRecvClientMsg(const std::string& line, CAppClient* connection) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::OnRecvClientMsg(),msg:%C,from:%C\n"), TraceEscaped(line).c_str(),
               TraceEscaped(connection->AppWidgetID()).c_str()));
    LineFields fields;
    if (SplitLineFields(line, fields) == 0) return false;
    const std::string id = GetLineField("MsgID", fields);
    if (id == "AppConnectRq") {
        std::string widgetId;
        const int result = OnAppConnectRq(fields, connection, widgetId);
        const std::string answer =
            BuildLine("AppConnectRs", {{"Result", std::to_string(result)}, {"AppWidgetID", widgetId}});
        connection->SendData(answer.data(), answer.size());
    } else if (id == "UpdateWidgetIcon") {
        if (m_callback)
            m_callback->OnUpdateWidgetIcon(connection->AppWidgetID(),
                                           LineFieldDecode(GetLineField("IconFile", fields)));
    } else if (id == "AppDataToAppWidget") {
        if (m_callback)
            m_callback->OnAppDataToAppWidget(connection->AppWidgetID(),
                                             LineFieldDecode(GetLineField("AppData", fields)));
    }
    return true;
}

int CGalvo::OnAppConnectRq(const LineFields& fields, CAppClient* connection, std::string& widgetId) {
    const std::string user = LineFieldDecode(GetLineField("User", fields));
    const std::string appType = GetLineField("AppType", fields);
    const std::string appVersion = GetLineField("AppVer", fields);
    const std::string previous = connection->AppWidgetID();
    bool releasedPrevious = false;
    {
        Guard hold(m_lock);
        if (!hold.locked()) return -1;
        if (user.empty() || (user != m_userId && user != m_userName)) {
            ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::OnRecvAppConnectRq(), 用户不相同!\n")));
            return -1;
        }
        AppWidgetRecord* record = nullptr;
        for (auto& [id, candidate] : m_widgets) {
            if (candidate.appType == appType && candidate.appVersion == appVersion) {
                record = &candidate;
                break;
            }
        }
        if (!record) return -2;
        widgetId = record->widgetId;
        if (record->bound && record->bound != connection->Serial()) return -3;
        record->bound = connection->Serial();
        // A program that binds itself to another widget lets go of the one it had.
        if (!previous.empty() && previous != widgetId) {
            auto old = m_widgets.find(previous);
            if (old != m_widgets.end() && old->second.bound == connection->Serial()) {
                old->second.bound = 0;
                releasedPrevious = true;
            }
        }
    }
    connection->SetAppWidgetID(widgetId);
    if (m_callback) {
        if (releasedPrevious) m_callback->OnAppWidgetDisconnected(previous);
        m_callback->OnAppWidgetConnected(widgetId);
    }
    return 0;
}

void CGalvo::OnConnectionClosing(CAppClient* connection) {
    m_connections.erase(connection->Serial());
    m_unresolved.erase(connection->Serial());
    if (connection->Process()) {
        auto counted = m_perProcess.find(connection->Process());
        if (counted != m_perProcess.end() && --counted->second <= 0) m_perProcess.erase(counted);
        connection->SetProcess(0);
    }
    if (connection->AppWidgetID().empty()) return;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CGalvo::OnConnectionClosing(),AppWidgetID:%C\n"),
               TraceEscaped(connection->AppWidgetID()).c_str()));
    std::vector<std::string> released;
    {
        Guard hold(m_lock);
        Unbind(connection->Serial(), released);
    }
    // A widget removed by the host was reported there.
    if (m_callback)
        for (const std::string& id : released) m_callback->OnAppWidgetDisconnected(id);
}

void CGalvo::Unbind(uint64_t serial, std::vector<std::string>& released) {
    for (auto& [id, record] : m_widgets) {
        if (record.bound != serial) continue;
        record.bound = 0;
        released.push_back(id);
    }
}

}  // namespace kelo
