#pragma once
// The client's binding of the hub library: libVorra.so loaded from the program's own folder, the hub
// server created with the main window's receiver, and the two peers the client lets in.
//
// Threads: loading, creating, starting, stopping and destroying happen on the user-interface thread (the
// thread that loaded the library); the receiver's calls arrive on the hub's worker thread.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DynamicLibrary.h"
#include "vorra/Vorra"

namespace kelo {

constexpr int32_t kImPeerId = 0x2000;
constexpr int32_t kEnginePeerId = 0x2001;
constexpr int kHubMaxConnections = 10;

// The identities the hub admits: id and the identity text of the settings "ImPeerIdentity" and
// "EnginePeerIdentity" (shared with the engine and the instant-messaging client; at most 128 characters).
// The texts are secrets: whoever presents one becomes that peer. There is no built-in text; when a setting
// is missing, EnsurePeerIdentities generates it at random into the private settings file, where the engine
// the client starts reads it. False when a text cannot be had; that peer is then not admitted.
bool EnsurePeerIdentities();
VorraPeer ImPeer();
VorraPeer EnginePeer();
// The index the client's own messages use for a peer: 0 the instant-messaging client, 1 the engine; -1
// for any other peer (id and text compared exactly) and for null.
int PeerIndex(const VorraPeer* peer);

// "Vorra.dll" beside the program file (libVorra.so here).
std::string DefaultVorraPath();

// Holds the hub library and the server it created.
class CVorrabase_ {
public:
    // Loads the library at once; a failure is tried again by CreateServer.
    explicit CVorrabase_(std::string libraryPath = DefaultVorraPath());
    virtual ~CVorrabase_();
    CVorrabase_(const CVorrabase_&) = delete;
    CVorrabase_& operator=(const CVorrabase_&) = delete;

    bool LoadVorra();
    // True when a server exists or the library created one bound to receiver.
    bool CreateServer(IVorraReceiver* receiver);
    // Stops the server, hands it back to the library and frees the library. Never from a receiver call.
    void DestroyServer();

    // Null until created. The library owns it.
    IVorraServer* Server() const { return m_server; }

private:
    std::string m_libraryPath;
    std::unique_ptr<DynamicLibrary> m_library;
    IVorraServer* m_server = nullptr;
};

// Adds the receiver; its calls do nothing here. The main window's binding overrides them.
class CVorraserver_ : public CVorrabase_, public IVorraReceiver {
public:
    using CVorrabase_::CVorrabase_;
    void OnEvent(int, int, const VorraPeer*) override {}
    void OnData(int, const char*, int, const VorraPeer*) override {}
};

}  // namespace kelo
