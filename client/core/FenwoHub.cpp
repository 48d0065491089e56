/*
 * Connects the main window with the hub's worker thread. The worker enters through OnEvent and
 * OnData, which post to the window or reply from a stored session answer, while the user-interface
 * thread renews that answer and runs the posted engine commands. Two locks cover the shared state:
 * one the answer text, the other the count of commands posted but not yet taken and the stop flag.
 * Stopping releases a waiting worker first and the server afterwards.
 */
#include "client/core/FenwoHub.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "client/core/FenwoFrame.h"
#include "client/core/SessionInfo.h"
#include "platform/Trace.h"
#include "protocol/FenwoCommand.h"
#include "protocol/FenwoCommandReader.h"

namespace kelo {
namespace {

// The window receives these same numbers: the first two as wParam of WM_VORRA_STATE, the peer
// events as lParam of WM_VORRA_PEER.
constexpr int kEventClosed = 0;
constexpr int kEventListening = 2;
constexpr int kEventPeerLeft = 3;
constexpr int kEventPeerAuthenticated = 4;

}  // namespace

std::string SessionAnswerText(const SessionSnapshot& session) {
    if (!session.signedIn) return WriteEmptySessionAnswer();
    // Tests whether a ticket is held, not whether it has text.
    if (session.fenwoTicket)
        return WriteSessionAnswer(session.userId, session.grantTicket, *session.fenwoTicket, "fenwo");
    return WriteSessionAnswer(session.userId, session.grantTicket, "", "");
}

SessionSnapshot SessionSnapshotOf(const SessionInfo* session) {
    SessionSnapshot snapshot;
    if (!session || !session->signedIn) return snapshot;
    snapshot.signedIn = true;
    snapshot.userId = session->userId;
    snapshot.grantTicket = session->grantTicket;
    // The pairs are (ticket, service), and the first match wins: with (A, x), (B, fenwo), (C,
    // fenwo) the snapshot takes B.
    for (const auto& [ticket, service] : session->serviceTickets)
        if (service == "fenwo") {
            snapshot.fenwoTicket = ticket;
            break;
        }
    return snapshot;
}

std::unique_ptr<IFrameHub> MakeFrameHub(CFenwoFrame& frame) {
    // The lambda keeps a reference to the frame and asks it for the session at each call, so the
    // frame must outlive the hub.
    return std::make_unique<CFenwoHub>(frame, [&frame] { return SessionSnapshotOf(frame.Session()); });
}

CFenwoHub::CFenwoHub(MessageWindow& window, SessionSource session, std::string libraryPath)
    : CVorraserver_(std::move(libraryPath)),
      m_window(window),
      m_hwnd(window.GetHwnd()),
      m_sessionSource(std::move(session)),
      m_sessionAnswer(WriteEmptySessionAnswer()) {
    m_window.OnMessage(WM_ENGINE_COMMAND, [this](WPARAM, LPARAM lParam) -> LRESULT {
        // Counted down before the command runs, so a slow command does not keep its own place in
        // the backlog occupied.
        BacklogTaken();
        if (lParam) RunEngineCommand(*reinterpret_cast<const std::string*>(lParam));
        return 0;
    });
}

CFenwoHub::~CFenwoHub() {
    // The worker may be asleep in OnData; waking it first spares the server's end the rest of that
    // wait.
    StopWaiting();
    // The worker calls this object: it must be gone before the members are.
    DestroyServer();
    // The earlier handler captured this object. Commands still in the window's queue now reach a
    // handler that ignores them.
    m_window.OnMessage(WM_ENGINE_COMMAND, [](WPARAM, LPARAM) -> LRESULT { return 0; });
}

bool CFenwoHub::Start() {
    if (!CreateServer(this)) return false;
    if (!EnsurePeerIdentities()) Trace("client: a hub peer has no identity text and cannot connect\n");
    VorraPeer im = ImPeer();
    VorraPeer engine = EnginePeer();
    // A peer without an identity text is never admitted.
    if (im.hash[0]) Server()->AddAllowed(&im);
    if (engine.hash[0]) Server()->AddAllowed(&engine);
    Server()->Start(kHubMaxConnections);
    return true;
}

void CFenwoHub::Stop() {
    StopWaiting();
    if (Server()) Server()->Stop();
}

void CFenwoHub::BacklogTaken() {
    std::lock_guard hold(m_backlogLock);
    // The count is unsigned: a message that OnData did not count would otherwise wrap 0 to a huge
    // value and make later commands wait.
    if (m_backlog > 0) --m_backlog;
    m_backlogShrank.notify_all();
}

void CFenwoHub::StopWaiting() {
    std::lock_guard hold(m_backlogLock);
    m_stopping = true;
    m_backlogShrank.notify_all();
}

bool CFenwoHub::Send(const std::string& document, const VorraPeer* target) {
    IVorraServer* server = Server();
    if (!server) return false;
    // The length includes the zero, so a document of 10 characters goes out as 11 bytes. A null
    // target addresses every peer.
    return server->Send(kFenwoCommandMessageType, document.c_str(), static_cast<int>(document.size() + 1),
                        target) == 0;
}

bool CFenwoHub::SendToAll(const std::string& document) {
    return Send(document, nullptr);
}

bool CFenwoHub::SendToEngine(const std::string& document) {
    VorraPeer engine = EnginePeer();
    return Send(document, &engine);
}

void CFenwoHub::SetSession(const SessionSnapshot& session) {
    // The text is built before the lock is taken, so the worker is held up just for the move.
    std::string answer = SessionAnswerText(session);
    std::lock_guard hold(m_sessionLock);
    m_sessionAnswer = std::move(answer);
}

void CFenwoHub::UpdateSession() {
    SetSession(m_sessionSource ? m_sessionSource() : SessionSnapshot{});
}

void CFenwoHub::SendSessionAnswer() {
    // One snapshot serves both the kept answer and the sent one, so the two cannot differ.
    SessionSnapshot session = m_sessionSource ? m_sessionSource() : SessionSnapshot{};
    SetSession(session);
    SendToEngine(SessionAnswerText(session));
}

bool CFenwoHub::IsEngineConnected() {
    VorraPeer engine = EnginePeer();
    return Server() && Server()->IsConnected(&engine);
}

size_t CFenwoHub::EngineBacklog() {
    VorraPeer engine = EnginePeer();
    return Server() ? Server()->QueuedBytes(&engine) : 0;
}

void CFenwoHub::SetEngineCommandHandler(EngineCommandHandler handler) {
    m_engineCommandHandler = std::move(handler);
}

void CFenwoHub::RunEngineCommand(const std::string& document) {
    if (!m_engineCommandHandler || !m_engineCommandHandler(document))
        Trace("client: an engine widget command found no widget service\n");
}

void CFenwoHub::OnEvent(int code, int param, const VorraPeer* peer) {
    switch (code) {
        case kEventListening:
            // Stored before the post, so the window already finds the port in HubPort when the
            // message arrives.
            m_port.store(param);
            PostMessage(m_hwnd, WM_VORRA_STATE, kEventListening, param);
            break;
        case kEventClosed:
            PostMessage(m_hwnd, WM_VORRA_STATE, kEventClosed, param);
            break;
        case kEventPeerLeft:
        case kEventPeerAuthenticated:
            // A peer that PeerIndex does not know gives a negative index and is not reported.
            if (int index = PeerIndex(peer); index >= 0) PostMessage(m_hwnd, WM_VORRA_PEER, index, code);
            break;
        default:
            break;
    }
}

void CFenwoHub::OnData(int type, const char* data, int length, const VorraPeer* from) {
    if (type != kFenwoCommandMessageType || !data || length <= 0) return;
    // The body carries the sender's terminating zero; the document ends at the first zero.
    std::string text(data, strnlen(data, static_cast<size_t>(length)));
    FenwoCommandHeader header = ReadFenwoCommand(text);
    if (header.kind == kCommandAuth && header.requestType == kRequestGet) {
        std::string answer;
        {
            std::lock_guard hold(m_sessionLock);
            // Copied under the lock and sent after it, so SetSession on the user-interface thread
            // does not wait for a send.
            answer = m_sessionAnswer;
        }
        // Without a sender there is no reply; a null target would send the session answer to every
        // peer.
        if (from) Send(answer, from);
    } else if (header.kind == kCommandWidget) {
        {
            std::unique_lock hold(m_backlogLock);
            // The wait ends on room, on a stop or after the time limit, and the command is posted
            // in each case: with 512 waiting and a stuck window, the count becomes 513 after 200
            // ms.
            m_backlogShrank.wait_for(hold, std::chrono::milliseconds(kEngineBacklogWaitMs),
                                     [this] { return m_backlog < kMaxEngineBacklog || m_stopping; });
            // Counted before the post: the window could otherwise take the command first, find 0
            // to count down, and leave the count one too high for good.
            ++m_backlog;
        }
        if (!PostMessage(m_hwnd, WM_ENGINE_COMMAND, 0, std::make_unique<std::string>(std::move(text))))
            BacklogTaken();  // never queued
    }
}

}  // namespace kelo
