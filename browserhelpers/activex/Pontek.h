#pragma once
// Pontek (libPontek.so): the helper control that pages of the web service place in their browser to
// download widget packages into the client's folders and to tell the running client to install, start or
// cancel widgets. The control is a plain C++ object with the operations and events of its scripting
// interface; DllGetClassObject hands it out, DllRegisterServer writes its registration records into the
// registry stand-in. docs/browser-helpers.md says what of a COM runtime has no counterpart here.
//
// Threads: the control belongs to the thread that created it (the page's thread), which must run its
// message loop; every method, the events and the final Release happen on that thread.

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelo::pontek {

using HRESULT = int32_t;
using ULONG = uint32_t;
using DISPID = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const GUID&) const = default;
};
using IID = GUID;
using CLSID = GUID;

// "{D280B194-32D6-4E09-93C2-A99279307DF3}"
inline std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1,
                  guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                  guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

// Type library PontekLib 1.0, "Pontek 1.0 Type Library".
constexpr GUID LIBID_PontekLib = {
    0x806D6F35, 0x45B3, 0x41A3, {0xAB, 0x94, 0x87, 0x62, 0x3B, 0x93, 0xBE, 0x3D}};
constexpr GUID IID_IHelperActiveX = {
    0x586802B1, 0x8050, 0x4FC0, {0x8B, 0xF1, 0x8A, 0x12, 0x74, 0x05, 0x44, 0x74}};
constexpr GUID DIID__IHelperActiveXEvents = {
    0xA4F79A0B, 0x2F84, 0x4DB6, {0x80, 0x59, 0x1C, 0x83, 0x99, 0xDB, 0xB2, 0x4A}};
constexpr GUID CLSID_HelperActiveX = {
    0xD280B194, 0x32D6, 0x4E09, {0x93, 0xC2, 0xA9, 0x92, 0x79, 0x30, 0x7D, 0xF3}};
constexpr GUID APPID_Pontek = {0x4031ECF1, 0x83F1, 0x4F2C, {0xAE, 0x7A, 0x8D, 0x17, 0x2E, 0xCC, 0xF9, 0x69}};
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IObjectSafety = {
    0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
constexpr GUID IID_IObjectWithSite = {
    0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};

// Dispatch ids of IHelperActiveX's methods and of the events.
constexpr DISPID DISPID_Download = 1;
constexpr DISPID DISPID_Cancel = 2;
constexpr DISPID DISPID_GetProgress = 3;
constexpr DISPID DISPID_Execute = 4;
constexpr DISPID DISPID_GetStatus = 5;
constexpr DISPID DISPID_Finished = 6;
constexpr DISPID DISPID_GetClientStatus = 7;
constexpr DISPID DISPID_GetUserID = 8;
constexpr DISPID DISPID_UpdateListTime = 9;
constexpr DISPID DISPID_OnStatus = 1;
constexpr DISPID DISPID_OnFinish = 2;
constexpr DISPID DISPID_OnProgress = 3;

// IObjectSafety options.
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

// The control's OLE misc flags, as registered: recompose on resize, can't link inside, inside-out,
// activate when visible, set client site first.
constexpr uint32_t kHelperMiscStatus = 131473;

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// The scripting interface. A null text is an argument the page did not pass.
class IHelperActiveX : public IUnknown {
public:
    virtual HRESULT Download(const char* strURL, const char* strID, const char* strVersion,
                             const char* strUserID, int32_t* pVal) = 0;
    virtual HRESULT Cancel(const char* strID) = 0;
    virtual HRESULT GetProgress(const char* strID, int32_t* pVal) = 0;
    virtual HRESULT Execute(const char* strID, const char* strUserID) = 0;
    virtual HRESULT GetStatus(const char* strID, int32_t* pVal) = 0;
    virtual HRESULT Finished(const char* strID, int32_t* pVal) = 0;
    virtual HRESULT GetClientStatus(int32_t* lStatus) = 0;
    virtual HRESULT GetUserID(std::string* szUserID) = 0;
    virtual HRESULT UpdateListTime(const char* strUserID, int64_t ulTime) = 0;

protected:
    ~IHelperActiveX() = default;
};

// The page's event handlers (_IHelperActiveXEvents), called on the control's thread. The texts are lent
// for the call.
class IHelperActiveXEvents {
public:
    virtual void OnStatus(int32_t lStatus, const char* strID) = 0;
    virtual void OnFinish(int32_t lError, const char* strID) = 0;
    virtual void OnProgress(int32_t lProgress, const char* strID) = 0;

protected:
    ~IHelperActiveXEvents() = default;
};

// The connection point of the events, reached by QueryInterface with DIID__IHelperActiveXEvents. The sink
// is borrowed until Unadvise or the control's end.
class IHelperConnectionPoint : public IUnknown {
public:
    virtual HRESULT Advise(IHelperActiveXEvents* sink, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;

protected:
    ~IHelperConnectionPoint() = default;
};

// What the control asks of its container: the address of the page that holds it, as the browser knows
// it. The control trusts nothing else for the check of the page's site.
class IHelperSite {
public:
    virtual bool GetLocationURL(std::string& url) = 0;

protected:
    ~IHelperSite() = default;
};

class IObjectWithSite : public IUnknown {
public:
    // The site is borrowed until the next SetSite (null ends it) or the control's end.
    virtual HRESULT SetSite(IHelperSite* site) = 0;

protected:
    ~IObjectWithSite() = default;
};

class IObjectSafety : public IUnknown {
public:
    virtual HRESULT GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported, uint32_t* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(const IID& iid, uint32_t optionSetMask,
                                              uint32_t enabledOptions) = 0;

protected:
    ~IObjectSafety() = default;
};

}  // namespace kelo::pontek

#define PONTEK_EXPORT __attribute__((visibility("default")))

// The library's exports (looked up by name after loading it).
extern "C" {
// Writes the registration records; S_OK, or E_FAIL when the registry cannot be written.
PONTEK_EXPORT kelo::pontek::HRESULT DllRegisterServer();
PONTEK_EXPORT kelo::pontek::HRESULT DllUnregisterServer();
// With CLSID_HelperActiveX: a new control on the calling thread, its interface iid in *object (one
// reference). There is no class-factory object: this is the factory.
PONTEK_EXPORT kelo::pontek::HRESULT DllGetClassObject(const kelo::pontek::CLSID& clsid,
                                                      const kelo::pontek::IID& iid, void** object);
// S_OK when no control of the library is alive.
PONTEK_EXPORT kelo::pontek::HRESULT DllCanUnloadNow();
}
using DllRegisterServerProc = kelo::pontek::HRESULT (*)();
using DllUnregisterServerProc = kelo::pontek::HRESULT (*)();
using DllGetClassObjectProc = kelo::pontek::HRESULT (*)(const kelo::pontek::CLSID&, const kelo::pontek::IID&,
                                                        void**);
using DllCanUnloadNowProc = kelo::pontek::HRESULT (*)();
