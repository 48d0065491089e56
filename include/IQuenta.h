#pragma once
// The message-server client library (libQuenta.so) as its host sees it: the object's interface, the
// host's callback, and the two exports. Operations stand in their fixed slot order.
//
// Threads: the request operations, Stop and the callbacks all belong to the thread that called Start
// (its message loop serves the socket). Texts handed to a callback are lent for the call.

#include <cstdint>
#include <string>

namespace kelo {

class IQuentaCallback {
public:
    // The message server's answer to a sign-in: the user text of the last Login or LoginST and the
    // result (0: accepted).
    virtual void OnLogin(const std::string& user, int32_t* result) = 0;
    // A message the server pushed: its type and its text (decoded).
    virtual void OnDownMsg(const std::string& messageType, const std::string& message) = 0;
    // The server's answer to SendMsg: receiver and message as received, and the result (0: accepted).
    virtual void OnUpMsgResult(const std::string& to, const std::string& message, int32_t result) = 0;
    // Never called by the library.
    virtual void OnNotify(int32_t code, const std::string& text) = 0;

protected:
    ~IQuentaCallback() = default;
};

class IQuenta {
public:
    // Connects to host:port without waiting; false when the host does not resolve or the connection
    // cannot be started. A second Start ends the first connection.
    virtual bool Start(const std::string& host, int port) = 0;
    virtual bool Stop() = 0;
    // The requests queue one line each; false (and nothing queued) when an argument holds '&', a line
    // break or a zero byte. Lines queued before the connection is made wait for it.
    virtual bool Login(const std::string& serviceType, const std::string& user,
                       const std::string& password) = 0;
    virtual bool LoginST(const std::string& serviceType, const std::string& serviceTicket,
                         const std::string& userId) = 0;
    virtual void Logout() = 0;
    virtual bool SendMsg(const std::string& to, const std::string& message) = 0;
    virtual bool HistoryMsg() = 0;

protected:
    ~IQuenta() = default;  // given back by ReleaseQuentaObject
};

extern "C" {
// Exported under these plain names. Create: false (nothing made) when *out already holds an object.
typedef bool (*CreateQuentaObjectProc)(IQuenta** out, IQuentaCallback* callback);
// Destroys the object (null accepted); the host calls Logout and Stop first. Returns true.
typedef bool (*ReleaseQuentaObjectProc)(void* object);
}

}  // namespace kelo
