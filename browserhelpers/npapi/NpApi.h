#pragma once
// The browser plug-in interface as NPPontek and our test browser use it, defined here from what the
// plug-in needs: the entry points, the plug-in's and the browser's function tables, the instance and
// window records, and the values the two ask each other for. Records the plug-in never reads are opaque.

#include <cstdint>

extern "C" {

typedef int16_t NPError;
typedef int16_t NPReason;
typedef char* NPMIMEType;
typedef unsigned char NPBool;

constexpr NPError NPERR_NO_ERROR = 0;
constexpr NPError NPERR_GENERIC_ERROR = 1;
constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
constexpr NPError NPERR_MODULE_LOAD_FAILED_ERROR = 4;
constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;
constexpr NPError NPERR_INVALID_PARAM = 9;

// The version of these tables: major in the high byte.
constexpr uint16_t NP_VERSION_MAJOR = 0;
constexpr uint16_t NP_VERSION_MINOR = 1;

// One embedded plug-in: pdata is the plug-in's, ndata the browser's.
typedef struct NPP_t {
    void* pdata;
    void* ndata;
} NPP_t;
typedef NPP_t* NPP;

typedef struct NPSavedData NPSavedData;
typedef struct NPStream NPStream;
typedef struct NPPrint NPPrint;

enum NPWindowType { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 };

// The browser's window for the plug-in; window is the browser's handle of it.
typedef struct NPWindow {
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPWindowType type;
} NPWindow;

// What the browser may ask the plug-in for.
enum NPPVariable {
    NPPVpluginScriptableInstance =
        10,                        // the scriptable peer, an nsISupports* with one reference for the caller
    NPPVpluginScriptableIID = 11,  // the peer's interface id, an nsIID* from NPN_MemAlloc
};

// What the plug-in may ask the browser for.
enum NPNVariable {
    NPNVdocumentOrigin = 22,  // the embedding page's origin, a char* from NPN_MemAlloc
};

typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* streamType);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fileName);
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t length,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* print);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

// The plug-in's functions, filled by NP_GetEntryPoints; size is set by the browser.
typedef struct NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* pointer);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

// The browser's functions, handed to NP_Initialize.
typedef struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_GetValueProcPtr getvalue;
} NPNetscapeFuncs;

typedef NPError (*NP_GetEntryPointsProcPtr)(NPPluginFuncs* functions);
typedef NPError (*NP_InitializeProcPtr)(NPNetscapeFuncs* functions);
typedef NPError (*NP_ShutdownProcPtr)(void);
typedef const char* (*NP_GetMIMEDescriptionProcPtr)(void);

}  // extern "C"
