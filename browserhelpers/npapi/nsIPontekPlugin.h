#pragma once
// The scripting side of NPPontek: the small object model through which a browser calls a plug-in's
// scriptable peer (reference counting, interface ids and queries, class information), and the peer's
// interface nsIPontekPlugin. Its description for the browser is nsIPontekPlugin.xpt beside the plug-in.

#include <cstdint>

typedef uint32_t nsresult;

constexpr nsresult NS_OK = 0;
constexpr nsresult NS_ERROR_NOT_IMPLEMENTED = 0x80004001;
constexpr nsresult NS_NOINTERFACE = 0x80004002;
constexpr nsresult NS_ERROR_NULL_POINTER = 0x80004003;
constexpr nsresult NS_ERROR_FAILURE = 0x80004005;
constexpr nsresult NS_ERROR_NOT_AVAILABLE = 0x80040111;
constexpr nsresult NS_ERROR_ILLEGAL_VALUE = 0x80070057;

struct nsID {
    uint32_t m0;
    uint16_t m1;
    uint16_t m2;
    uint8_t m3[8];
    bool Equals(const nsID& other) const {
        if (m0 != other.m0 || m1 != other.m1 || m2 != other.m2) return false;
        for (int i = 0; i < 8; ++i)
            if (m3[i] != other.m3[i]) return false;
        return true;
    }
};
typedef nsID nsIID;
static_assert(sizeof(nsIID) == 16);

constexpr nsIID NS_ISUPPORTS_IID = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr nsIID NS_ICLASSINFO_IID = {
    0x986C11D0, 0xF340, 0x11D4, {0x90, 0x75, 0x00, 0x10, 0xA4, 0xE7, 0x3D, 0x9A}};
constexpr nsIID NS_IPONTEKPLUGIN_IID = {
    0x384C709A, 0x7AA5, 0x4CAC, {0x87, 0xDF, 0xFF, 0x0A, 0xDE, 0xCB, 0x84, 0x7D}};

class nsISupports {
public:
    virtual nsresult QueryInterface(const nsIID& iid, void** result) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~nsISupports() = default;
};

// What the browser learns about a scriptable object before it lets a page use it.
class nsIClassInfo : public nsISupports {
public:
    enum : uint32_t { DOM_OBJECT = 8, PLUGIN_OBJECT = 16 };
    enum : uint32_t { LANGUAGE_CPLUSPLUS = 1 };

    virtual nsresult GetInterfaces(uint32_t* count, nsIID*** array) = 0;
    virtual nsresult GetHelperForLanguage(uint32_t language, nsISupports** helper) = 0;
    virtual nsresult GetContractID(char** contractId) = 0;
    virtual nsresult GetClassDescription(char** description) = 0;
    virtual nsresult GetClassID(nsID** classId) = 0;
    virtual nsresult GetImplementationLanguage(uint32_t* language) = 0;
    virtual nsresult GetFlags(uint32_t* flags) = 0;
    virtual nsresult GetClassIDNoAlloc(nsID* classId) = 0;

protected:
    ~nsIClassInfo() = default;
};

// The nine operations, in the order of the interface's description. Texts are zero-terminated; null is an
// argument the page did not pass. GetUserID's text comes from NPN_MemAlloc and belongs to the caller.
class nsIPontekPlugin : public nsISupports {
public:
    virtual nsresult Finished(const char* id, int32_t* result) = 0;
    virtual nsresult Download(const char* url, const char* id, const char* version, const char* userId,
                              int32_t* result) = 0;
    virtual nsresult GetProgress(const char* id, int32_t* result) = 0;
    virtual nsresult Execute(const char* id, const char* userId) = 0;
    virtual nsresult Cancel(const char* id) = 0;
    virtual nsresult GetStatus(const char* id, int32_t* result) = 0;
    virtual nsresult GetClientStatus(int32_t* result) = 0;
    virtual nsresult GetUserID(char** result) = 0;
    virtual nsresult UpdateListTime(const char* userId, int64_t time) = 0;

protected:
    ~nsIPontekPlugin() = default;
};
