// NPPontek's entry points and the plug-in calls the browser makes through the function table.

#include <new>

#include "browserhelpers/npapi/NpApi.h"
#include "browserhelpers/npapi/PluginInstance.h"
#include "platform/VersionMarker.h"

KELO_DEFINE_FILE_VERSION("1, 0, 0, 5");

namespace kelo::npp {
namespace {

// The plug-in's declaration to the browser: the MIME type it serves and its description.
constexpr char kMimeDescription[] = "application/pontek-plugin::NPPontek 1.0";

// Gives null both for a null instance and for one whose pdata Destroy or a failed SetWindow has
// cleared, so callers need one test for both.
nsPluginInstance* InstanceOf(NPP instance) {
    return instance ? static_cast<nsPluginInstance*>(instance->pdata) : nullptr;
}

// Nothing is thrown to the browser.
template <class Call>
NPError Guarded(Call call) {
    // The stream, print, event, notify and SetValue calls do without this, as they end in the base
    // class's defaults, which return constants or do nothing. An override of one of those that can
    // throw needs the guard too.
    try {
        return call();
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
}

NPError New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    return Guarded([&] {
        // With nothrow a failed allocation gets its own answer; a bad_alloc would end in Guarded
        // as the generic error.
        auto* plugin = new (std::nothrow) nsPluginInstance(instance);
        if (!plugin) return NPERR_OUT_OF_MEMORY_ERROR;
        instance->pdata = plugin;
        return NPERR_NO_ERROR;
    });
}

NPError Destroy(NPP instance, NPSavedData**) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    return Guarded([&] {
        // An instance without a plug-in object still succeeds, so Destroy may follow a failed
        // SetWindow or an earlier Destroy.
        if (nsPluginInstance* plugin = InstanceOf(instance)) {
            // shut comes before the delete because the window's handler uses the peer that the
            // destructor releases. With the window gone, no completion can arrive during the
            // teardown.
            plugin->shut();
            delete plugin;
            instance->pdata = nullptr;
        }
        return NPERR_NO_ERROR;
    });
}

NPError SetWindow(NPP instance, NPWindow* window) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    return Guarded([&] {
        nsPluginInstance* plugin = InstanceOf(instance);
        if (!plugin) return NPERR_GENERIC_ERROR;
        if (!window) return NPERR_GENERIC_ERROR;
        // Set-up waits for the first record with a real handle. A record with a null handle skips
        // init and gets the base class's answer, and later records find the instance initialized.
        if (!plugin->isInitialized() && window->window) {
            if (!plugin->init(window)) {
                delete plugin;
                // Clearing pdata keeps a later Destroy from deleting the object twice; a further
                // SetWindow then gets NPERR_GENERIC_ERROR.
                instance->pdata = nullptr;
                return NPERR_MODULE_LOAD_FAILED_ERROR;
            }
        }
        return plugin->SetWindow(window);
    });
}

NPError NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* streamType) {
    nsPluginInstance* plugin = InstanceOf(instance);
    if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
    return plugin->NewStream(type, stream, seekable, streamType);
}

NPError DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
    nsPluginInstance* plugin = InstanceOf(instance);
    if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
    return plugin->DestroyStream(stream, reason);
}

void StreamAsFile(NPP instance, NPStream* stream, const char* fileName) {
    if (nsPluginInstance* plugin = InstanceOf(instance)) plugin->StreamAsFile(stream, fileName);
}

int32_t WriteReady(NPP instance, NPStream* stream) {
    nsPluginInstance* plugin = InstanceOf(instance);
    // The answer without an instance equals the base class's default, as it does in Write, which
    // counts the whole block as taken.
    return plugin ? plugin->WriteReady(stream) : 0x0FFFFFFF;
}

int32_t Write(NPP instance, NPStream* stream, int32_t offset, int32_t length, void* buffer) {
    nsPluginInstance* plugin = InstanceOf(instance);
    return plugin ? plugin->Write(stream, offset, length, buffer) : length;
}

void Print(NPP instance, NPPrint* print) {
    if (nsPluginInstance* plugin = InstanceOf(instance)) plugin->Print(print);
}

int16_t HandleEvent(NPP instance, void* event) {
    nsPluginInstance* plugin = InstanceOf(instance);
    return plugin ? static_cast<int16_t>(plugin->HandleEvent(event)) : 0;
}

void URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData) {
    if (nsPluginInstance* plugin = InstanceOf(instance)) plugin->URLNotify(url, reason, notifyData);
}

NPError GetValue(NPP instance, NPPVariable variable, void* value) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    return Guarded([&] {
        nsPluginInstance* plugin = InstanceOf(instance);
        if (!plugin) return NPERR_GENERIC_ERROR;
        return plugin->GetValue(variable, value);
    });
}

NPError SetValue(NPP instance, NPNVariable variable, void* value) {
    nsPluginInstance* plugin = InstanceOf(instance);
    if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
    return plugin->SetValue(variable, value);
}

}  // namespace
}  // namespace kelo::npp

using namespace kelo::npp;

extern "C" __attribute__((visibility("default"))) NPError NP_GetEntryPoints(NPPluginFuncs* functions) {
    // The browser sets size beforehand. A table even one byte short is refused with nothing
    // written, since filling it would run past its end.
    if (!functions || functions->size < sizeof(NPPluginFuncs)) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Major 0 and minor 1 give (0 << 8) | 1 = 1.
    functions->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    functions->newp = New;
    functions->destroy = Destroy;
    functions->setwindow = SetWindow;
    functions->newstream = NewStream;
    functions->destroystream = DestroyStream;
    functions->asfile = StreamAsFile;
    functions->writeready = WriteReady;
    functions->write = Write;
    functions->print = Print;
    functions->event = HandleEvent;
    functions->urlnotify = URLNotify;
    functions->getvalue = GetValue;
    functions->setvalue = SetValue;
    return NPERR_NO_ERROR;
}

extern "C" __attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* functions) {
    if (!functions) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Only the major part counts: 0x0100 gives 1, above 0, and is refused, while 0x00FF gives 0
    // and passes.
    if ((functions->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    if (functions->size < sizeof(NPNetscapeFuncs)) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The table is copied, and only once its size is known to cover every field.
    SetBrowserFunctions(*functions);
    return NPERR_NO_ERROR;
}

extern "C" __attribute__((visibility("default"))) NPError NP_Shutdown() {
    return NPERR_NO_ERROR;
}

extern "C" __attribute__((visibility("default"))) const char* NP_GetMIMEDescription() {
    return kMimeDescription;
}
