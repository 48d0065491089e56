// The four functions hosts find by name. Nothing is thrown across them.

#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/Trace.h"
#include "vorra/Vorra"
#include "vorra/VorraClient.h"
#include "vorra/VorraServer.h"

namespace {

// The objects this library handed out; only these are destroyed. It lives as long as the library is
// loaded and goes with it; a destroy that comes after that finds nothing.
std::mutex g_lock;
bool g_unloaded = false;
struct Registry {
    std::map<IVorra*, vorra::CVorraObject*> objects;
    ~Registry() {
        std::lock_guard hold(g_lock);
        g_unloaded = true;
    }
} g_registry;

std::map<IVorra*, vorra::CVorraObject*>& Objects() {
    return g_registry.objects;
}

template <class Object, class Interface>
bool Create(Interface** out, IVorraReceiver* receiver) {
    try {
        if (!out) return false;
        *out = nullptr;
        auto object = std::make_unique<Object>(receiver);
        std::lock_guard hold(g_lock);
        if (g_unloaded) return false;
        Objects()[object->AsVorra()] = object.get();
        *out = object.release();
        return true;
    } catch (...) {
        return false;
    }
}

bool Destroy(IVorra* object) {
    try {
        vorra::CVorraObject* found = nullptr;
        {
            std::lock_guard hold(g_lock);
            if (g_unloaded) return false;
            auto it = Objects().find(object);
            if (it == Objects().end()) return false;
            if (it->second->OnWorkerThread()) {
                kelo::Trace("vorra: destroy refused inside a receiver call\n");
                return false;
            }
            found = it->second;
            Objects().erase(it);
        }
        // Outside the lock: destruction waits for the worker, whose receiver calls may create objects.
        delete found;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" {

bool CreateVORRAServer(IVorraServer** out, IVorraReceiver* receiver) {
    return Create<vorra::CVorraServer>(out, receiver);
}

bool CreateVORRAClient(IVorraClient** out, IVorraReceiver* receiver) {
    return Create<vorra::CVorraClient>(out, receiver);
}

bool DestoryVORRAServer(IVorra* object) {
    return Destroy(object);
}

bool DestoryVORRAClient(IVorra* object) {
    return Destroy(object);
}
}
