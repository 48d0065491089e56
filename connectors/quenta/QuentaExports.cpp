// The library's two exports: nothing is thrown across them.
#include <new>

#include "connectors/quenta/Quenta.h"

extern "C" {

__attribute__((visibility("default"))) bool CreateQuentaObject(kelo::IQuenta** out,
                                                               kelo::IQuentaCallback* callback) {
    // A pointer that already holds an object is refused and left as it is.
    if (!out || *out) return false;
    try {
        *out = new (std::nothrow) kelo::CQuenta(callback);
    } catch (...) {
        *out = nullptr;
    }
    return true;
}

__attribute__((visibility("default"))) bool ReleaseQuentaObject(void* object) {
    try {
        // CQuenta has two bases, so the void pointer must be the IQuenta pointer handed out and is
        // cast back through that type. Null deletes nothing.
        delete static_cast<kelo::CQuenta*>(static_cast<kelo::IQuenta*>(object));
    } catch (...) {
    }
    return true;
}
}
