/*
 * Binds the client to two libraries loaded at run time; when one is absent, Create answers false.
 * Each binder loads its library in its constructor, Create makes the library's object, and later
 * requests go through to it. For messages the order is Create, Connect, LoginST, then SetLoggedIn
 * from outside, because Connect needs the object, LoginST the connection and SendMsg the flag.
 * Answers come back through the callbacks, which copy their arguments into a record and post it to
 * the window given to Create. Teardown stops the object, releases it and then unloads the library.
 */
#include "client/net/ConnectorBinders.h"

#include <cstdlib>

#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr const char* kServiceType = "fenwo";

int PortSetting(const char* name, int fallback) {
    return static_cast<int>(Settings::GetIntInRange(name, fallback, 0, 65535));
}

// Returns null after tracing the loader's error; the constructors keep that null, and Create tests
// it.
std::unique_ptr<DynamicLibrary> LoadConnector(const char* name) {
    auto library = DynamicLibrary::Load(name);
    if (!library) Trace("client: %s", DynamicLibrary::LastError().c_str());
    return library;
}

}  // namespace

std::string MessageServerHost() {
    return Settings::GetString("MessageServerHost", "127.0.0.1");
}

int MessageServerPort() {
    return PortSetting("MessageServerPort", 3500);
}

int GalvoPort() {
    return PortSetting("GalvoPort", 12000);
}

// ---- CMsgClient ----

CMsgClient::CMsgClient() : m_library(LoadConnector("Quenta.dll")) {}

CMsgClient::~CMsgClient() {
    Destroy();
}

// The target is stored first, so a callback made during creation already has a window to post to,
// and a repeated call redirects the events while keeping the existing object.
bool CMsgClient::Create(HWND window, UINT message) {
    m_window = window;
    m_message = message;
    if (m_object) return true;
    if (!m_library) return false;
    auto create = reinterpret_cast<CreateQuentaObjectProc>(m_library->GetProcAddress("CreateQuentaObject"));
    if (!create || !create(&m_object, this)) return false;
    return m_object != nullptr;
}

bool CMsgClient::Connect() {
    if (!m_object) return false;
    m_connected = m_object->Start(MessageServerHost(), MessageServerPort());
    return m_connected;
}

// A true answer leaves m_loggedIn as it was: SendMsg and Logout refuse until SetLoggedIn(true) is
// called.
bool CMsgClient::LoginST(const std::string& serviceTicket, const std::string& userId) {
    if (!m_object || !m_connected) return false;
    return m_object->LoginST(kServiceType, serviceTicket, userId);
}

bool CMsgClient::SendMsg(const std::string& to, const std::string& message) {
    if (!m_object || !m_loggedIn) return false;
    return m_object->SendMsg(to, message);
}

bool CMsgClient::Logout() {
    if (!m_object || !m_loggedIn) return false;
    m_object->Logout();
    m_loggedIn = false;
    return true;
}

// Signs out while the object is still running, then stops it. Without an object it just clears the
// flag and still returns true, so Destroy can call it at any stage.
bool CMsgClient::Stop() {
    if (m_object) {
        if (m_loggedIn) Logout();
        m_object->Stop();
    }
    m_connected = false;
    return true;
}

bool CMsgClient::ReleaseProxy() {
    if (!m_object || !m_library) return false;
    // The object was made by the library's create function, so it goes back through the matching
    // release function rather than being deleted here.
    auto release =
        reinterpret_cast<ReleaseQuentaObjectProc>(m_library->GetProcAddress("ReleaseQuentaObject"));
    if (!release) return false;
    release(m_object);
    m_object = nullptr;
    return true;
}

void CMsgClient::Destroy() {
    Stop();
    if (m_object) ReleaseProxy();
    // Unloading comes last because the object's code lives in the library.
    m_library.reset();
}

void CMsgClient::Post(WPARAM event, std::unique_ptr<QuentaEventRecord> record) {
    PostMessage(m_window, m_message, event, std::move(record));
}

void CMsgClient::OnLogin(const std::string& user, int32_t* result) {
    auto record = std::make_unique<QuentaEventRecord>();
    record->user = user;
    // The result is read during the callback and its value copied into the record; a null pointer
    // is reported as -1.
    record->result = result ? *result : -1;
    Post(kQuentaEventLogin, std::move(record));
}

void CMsgClient::OnDownMsg(const std::string& messageType, const std::string& message) {
    auto record = std::make_unique<QuentaEventRecord>();
    record->messageType = messageType;
    record->message = message;
    Post(kQuentaEventDownMsg, std::move(record));
}

void CMsgClient::OnUpMsgResult(const std::string& to, const std::string& message, int32_t result) {
    auto record = std::make_unique<QuentaEventRecord>();
    record->to = to;
    record->message = message;
    record->result = result;
    Post(kQuentaEventUpMsgResult, std::move(record));
}

void CMsgClient::OnNotify(int32_t code, const std::string& text) {
    auto record = std::make_unique<QuentaEventRecord>();
    record->notifyCode = code;
    record->notifyText = text;
    Post(kQuentaEventNotify, std::move(record));
}

// ---- CGalvoClient ----

CGalvoClient::CGalvoClient() : m_library(LoadConnector("Galvo.dll")) {}

CGalvoClient::~CGalvoClient() {
    Destroy();
}

// Both atomics are written before the object exists, so a callback from the reactor thread finds
// them set.
bool CGalvoClient::Create(HWND window, UINT message) {
    m_window = window;
    m_message = message;
    if (m_object) return true;
    if (!m_library) return false;
    auto create = reinterpret_cast<CreateGalvoObjectProc>(m_library->GetProcAddress("CreateGalvoObject"));
    if (!create || !create(&m_object, this)) return false;
    return m_object != nullptr;
}

bool CGalvoClient::Open() {
    if (!m_object) return false;
    const bool open = m_object->Open(GalvoPort());
    if (!open) Trace("client: desktop programs cannot connect: port %d not open", GalvoPort());
    return open;
}

// The library answers 0 for success, which becomes true here. An id such as "42x" is passed on as
// 42, since reading stops at the first character that is no digit.
bool CGalvoClient::SetUserInfo(const std::string& userName, const std::string& userId) {
    if (!m_object) return false;
    // As the runtime's decimal reading: a text that is no number gives 0.
    return m_object->SetUserInfo(userName, std::strtoll(userId.c_str(), nullptr, 10)) == 0;
}

bool CGalvoClient::AddAppWidget(const std::string& widgetId, const std::string& appType,
                                const std::string& appVersion) {
    return m_object && m_object->AddAppWidget(widgetId, appType, appVersion);
}

bool CGalvoClient::RemoveAppWidget(const std::string& widgetId) {
    return m_object && m_object->RemoveAppWidget(widgetId);
}

bool CGalvoClient::NotifyCloseAppWidget(const std::string& widgetId) {
    return m_object && m_object->NotifyCloseAppWidget(widgetId);
}

bool CGalvoClient::ShowAppMainUI(const std::string& widgetId) {
    return m_object && m_object->ShowAppMainUI(widgetId);
}

void CGalvoClient::Destroy() {
    if (m_object && m_library) {
        // Stop and release both run code inside the library, so they precede the unloading.
        m_object->Stop();
        if (auto release =
                reinterpret_cast<ReleaseGalvoObjectProc>(m_library->GetProcAddress("ReleaseGalvoObject")))
            release(m_object);
    }
    m_object = nullptr;
    m_library.reset();
}

void CGalvoClient::Post(WPARAM event, std::unique_ptr<GalvoEventRecord> record) {
    PostMessage(m_window.load(), m_message.load(), event, std::move(record));
}

void CGalvoClient::OnAppWidgetConnected(const std::string& widgetId) {
    Post(kGalvoEventConnected, std::make_unique<GalvoEventRecord>(GalvoEventRecord{widgetId, {}, {}}));
}

void CGalvoClient::OnAppWidgetDisconnected(const std::string& widgetId) {
    Post(kGalvoEventDisconnected, std::make_unique<GalvoEventRecord>(GalvoEventRecord{widgetId, {}, {}}));
}

void CGalvoClient::OnUpdateWidgetIcon(const std::string& widgetId, const std::string& iconFile) {
    Post(kGalvoEventIcon, std::make_unique<GalvoEventRecord>(GalvoEventRecord{widgetId, iconFile, {}}));
}

void CGalvoClient::OnAppDataToAppWidget(const std::string& widgetId, const std::string& data) {
    // The braces fill widgetId, iconFile and appData in that order, so the data must stay third.
    Post(kGalvoEventData, std::make_unique<GalvoEventRecord>(GalvoEventRecord{widgetId, {}, data}));
}

}  // namespace kelo
