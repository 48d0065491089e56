#pragma once
// What the exports need of every object they hand out.

#include "vorra/Vorra"

namespace vorra {

class CVorraObject {
public:
    virtual ~CVorraObject() = default;
    virtual IVorra* AsVorra() = 0;
    // Destruction waits for the worker thread, so it cannot run on it.
    virtual bool OnWorkerThread() const = 0;
};

}  // namespace vorra
