#pragma once
// What the exports need of every object they hand out.

#include "platform/Trace.h"
#include "vorra/Vorra"

namespace vorra {

class CVorraObject {
public:
    virtual ~CVorraObject() = default;
    virtual IVorra* AsVorra() = 0;
    // Destruction waits for the worker thread, so it cannot run on it.
    virtual bool OnWorkerThread() const = 0;
};

// Receiver calls, shielded: an exception of the host must not end the hub's worker thread.
inline void NotifyEvent(IVorraReceiver* receiver, int code, int param, const VorraPeer* peer) {
    if (!receiver) return;
    try {
        receiver->OnEvent(code, param, peer);
    } catch (...) {
        kelo::Trace("vorra: the host's event handler threw");
    }
}

inline void DeliverData(IVorraReceiver* receiver, int type, const char* data, int length,
                        const VorraPeer* from) {
    if (!receiver) return;
    try {
        receiver->OnData(type, data, length, from);
    } catch (...) {
        kelo::Trace("vorra: the host's data handler threw");
    }
}

}  // namespace vorra
