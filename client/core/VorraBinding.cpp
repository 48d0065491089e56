/*
 * Loads the hub library, has it create one server bound to the given receiver, and takes both down
 * in reverse order. It also builds the two admitted peers from the settings at each call and tells
 * which of them a given peer is. A server exists only while m_library is held, because creating
 * and destroying it go through entry points looked up there.
 */
#include "client/core/VorraBinding.h"

#include <cstring>

#include "platform/ProgramPath.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr size_t kMaxIdentityText = 128;

using CreateServerProc = bool (*)(IVorraServer** out, IVorraReceiver* receiver);
using DestroyProc = bool (*)(IVorra* object);

constexpr char kImIdentitySetting[] = "ImPeerIdentity";
constexpr char kEngineIdentitySetting[] = "EnginePeerIdentity";

VorraPeer MakePeer(int32_t id, const std::string& setting) {
    VorraPeer peer{};
    peer.id = id;
    std::string text = Settings::GetString(setting, "");
    // The peer starts zeroed, so a short text is followed by zero bytes; a longer one is cut at
    // the limit.
    std::memcpy(peer.hash, text.data(), std::min(text.size(), kMaxIdentityText));
    return peer;
}

bool SamePeer(const VorraPeer& a, const VorraPeer& b) {
    return a.id == b.id && std::strncmp(a.hash, b.hash, sizeof a.hash) == 0;
}

}  // namespace

bool EnsurePeerIdentities() {
    // 16 random bytes, 32 hex characters: well inside the 128 an identity may have.
    bool im = !Settings::GetSecret(kImIdentitySetting, 16).empty();
    // Asked for even when the first text failed, so one failure does not cost the other peer its
    // identity.
    bool engine = !Settings::GetSecret(kEngineIdentitySetting, 16).empty();
    return im && engine;
}

VorraPeer ImPeer() {
    return MakePeer(kImPeerId, kImIdentitySetting);
}

VorraPeer EnginePeer() {
    return MakePeer(kEnginePeerId, kEngineIdentitySetting);
}

int PeerIndex(const VorraPeer* peer) {
    if (!peer) return -1;
    if (SamePeer(*peer, ImPeer())) return 0;
    if (SamePeer(*peer, EnginePeer())) return 1;
    return -1;
}

std::string DefaultVorraPath() {
    return GetProgramFolder() + "Vorra.dll";
}

CVorrabase_::CVorrabase_(std::string libraryPath) : m_libraryPath(std::move(libraryPath)) {
    LoadVorra();
}

CVorrabase_::~CVorrabase_() {
    DestroyServer();
}

bool CVorrabase_::LoadVorra() {
    if (m_library) return true;
    m_library = DynamicLibrary::Load(m_libraryPath);
    if (!m_library) Trace("client: no hub library: %s\n", DynamicLibrary::LastError().c_str());
    return m_library != nullptr;
}

bool CVorrabase_::CreateServer(IVorraReceiver* receiver) {
    // An existing server keeps the receiver it was created with; the one given now is not used.
    if (m_server) return true;
    if (!LoadVorra()) return false;
    auto create = reinterpret_cast<CreateServerProc>(m_library->GetProcAddress("CreateVORRAServer"));
    if (!create) return false;
    IVorraServer* server = nullptr;
    if (!create(&server, receiver) || !server) return false;
    m_server = server;
    return true;
}

void CVorrabase_::DestroyServer() {
    if (m_server) {
        m_server->Stop();
        auto destroy = reinterpret_cast<DestroyProc>(m_library->GetProcAddress("DestoryVORRAServer"));
        // A missing entry point counts like a refusal, and both keep the library mapped.
        bool destroyed = destroy && destroy(m_server);
        m_server = nullptr;
        // A server the library kept still runs its code: the library must then stay mapped.
        if (!destroyed) {
            Trace("client: the hub library kept its server\n");
            (void)m_library.release();
            // release() left m_library null, so a later CreateServer loads the library again and
            // looks the entry point up anew.
            return;
        }
    }
    m_library.reset();
}

}  // namespace kelo
