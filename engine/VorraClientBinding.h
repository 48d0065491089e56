#pragma once
// The engine's binding of the hub library: loads libVorra.so from the program's own folder, creates the
// hub client and gives it back through the library's destroy export. Tests derive from it to hand the
// frame a client of their own.

#include <memory>
#include <string>

#include "platform/DynamicLibrary.h"
#include "vorra/Vorra"

namespace kelo {

// The engine's hub identity: id 0x2001 and the text of the setting "EnginePeerIdentity", which the client
// generates (no built-in text).
VorraPeer GetEnginePeer();

class CVorrabase_ {
public:
    virtual ~CVorrabase_() = default;
    // Loads the library when none is loaded yet; true when one is loaded.
    virtual bool Load();

protected:
    std::unique_ptr<DynamicLibrary> m_module;
};

class CVorraclient_ : public CVorrabase_ {
public:
    ~CVorraclient_() override;
    // 0 when a client exists or was created; -1 when the library or the client cannot be had. Without a
    // receiver the binding's own, which ignores everything, is used.
    virtual int Create(IVorraReceiver* receiver);
    // Closes the client and gives it back to the library.
    virtual void DestroyClient();
    IVorraClient* Client() const { return m_client; }

protected:
    IVorraClient* m_client = nullptr;

private:
    class SilentReceiver : public IVorraReceiver {
    public:
        void OnEvent(int, int, const VorraPeer*) override {}
        void OnData(int, const char*, int, const VorraPeer*) override {}
    };
    SilentReceiver m_silent;
};

}  // namespace kelo
