#pragma once
// What the client hands to the management interface library (Halvex) through its "Connect" export.

#include "include/IConfig.h"
#include "include/IFenwoServer.h"

namespace kelo {

class IServerFactory {
public:
    // The widget service; null while the client has none.
    virtual IFenwoServer* GetServer() = 0;
    virtual IConfig* GetConfig() = 0;

protected:
    ~IServerFactory() = default;  // the client's main window
};

// The management interface library's export "Connect": a result of 0 or less ends the client's start-up.
extern "C" {
typedef int (*HalvexConnectProc)(IServerFactory* factory);
}

}  // namespace kelo
