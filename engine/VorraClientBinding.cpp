/*
 * Loads the hub library on demand, looks up its exports by name and holds at most one client made
 * through them. The client's code lives in the library, so the client must be given back before
 * the module is unloaded.
 */
#include "engine/VorraClientBinding.h"

#include <cstring>

#include "platform/ProgramPath.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

constexpr int32_t kEnginePeerId = 0x2001;

using CreateClientFn = bool (*)(IVorraClient**, IVorraReceiver*);
using DestroyFn = bool (*)(IVorra*);

}  // namespace

VorraPeer GetEnginePeer() {
    VorraPeer peer{};
    peer.id = kEnginePeerId;
    // The client writes the text into the settings file before it starts an engine; without it the
    // engine cannot be admitted.
    std::string identity = Settings::GetString("EnginePeerIdentity", "");
    if (identity.empty()) Trace("engine: no hub identity in the settings\n");
    // Copies at most 128 bytes; a shorter identity is followed by zeros.
    std::strncpy(peer.hash, identity.c_str(), 128);
    return peer;
}

bool CVorrabase_::Load() {
    if (m_module) return true;
    m_module = DynamicLibrary::Load(GetProgramFolder() + "libVorra.so");
    if (!m_module) Trace("engine: hub library not loaded: %s\n", DynamicLibrary::LastError().c_str());
    return m_module != nullptr;
}

CVorraclient_::~CVorraclient_() {
    // Inside a destructor this runs this class's version, not a derived override.
    DestroyClient();
    m_module.reset();
}

int CVorraclient_::Create(IVorraReceiver* receiver) {
    // A repeated call keeps the first client and ignores the new receiver.
    if (m_client) return 0;
    if (!Load()) return -1;
    auto create = reinterpret_cast<CreateClientFn>(m_module->GetProcAddress("CreateVORRAClient"));
    if (!create) return -1;
    return create(&m_client, receiver ? receiver : &m_silent) ? 0 : -1;
}

void CVorraclient_::DestroyClient() {
    if (!m_client) return;
    m_client->Close();
    // A client set by a derived class without a loaded module is only closed.
    if (m_module) {
        if (auto destroy = reinterpret_cast<DestroyFn>(m_module->GetProcAddress("DestoryVORRAClient")))
            destroy(m_client);
    }
    m_client = nullptr;
}

}  // namespace kelo
