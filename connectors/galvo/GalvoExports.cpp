// The library's two exports: nothing is thrown across them.
#include <new>

#include "connectors/galvo/Galvo.h"

extern "C" {

__attribute__((visibility("default"))) bool CreateGalvoObject(kelo::IGalvo** out,
                                                              kelo::IGalvoCallback* callback) {
    // A pointer already set is refused, so no live object is overwritten.
    if (!out || *out) return false;
    try {
        *out = new (std::nothrow) kelo::CGalvo(callback);
    } catch (...) {
        *out = nullptr;
    }
    return true;
}

__attribute__((visibility("default"))) bool ReleaseGalvoObject(void* object) {
    try {
        // The address must be the IGalvo one handed out: the second cast adjusts it to the CGalvo;
        // null deletes nothing.
        delete static_cast<kelo::CGalvo*>(static_cast<kelo::IGalvo*>(object));
    } catch (...) {
    }
    return true;
}
}
