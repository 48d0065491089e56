#pragma once
// SchemeCommand: the one-line text command that other programs (the browser helpers, a second client)
// hand to the running client's main window by WM_COPYDATA. "KeloFenwo://" followed by key=value fields
// separated by bars; the window's answer is the method's answer.

#include <cstdint>
#include <string>

namespace kelo {

struct SchemeCommand {
    std::string file;
    std::string id;
    std::string usr;
    std::string version;
    std::string updateTime;  // a signed 64-bit decimal number, as the sender wrote it
    int32_t method = 0;
    int32_t x = -1;
    int32_t y = -1;
};

// False for a null or empty text and for one without the exact prefix; a missing field stays at its
// default.
bool ParseSchemeCommand(const char* text, SchemeCommand& record);

// Methods of SchemeCommand.
constexpr int32_t kSchemeInstall = 301;
constexpr int32_t kSchemeStart = 302;
constexpr int32_t kSchemeCheck = 303;
constexpr int32_t kSchemeListFull = 304;
constexpr int32_t kSchemeListTime = 305;
constexpr int32_t kSchemeCancel = 306;

// What the methods run on the widget service.
class ISchemeCommandTarget {
public:
    virtual int32_t InstallPackage(const std::string& widgetId, const std::string& user,
                                   const std::string& path, const std::string& version) = 0;
    virtual int32_t StartFromPage(const std::string& widgetId, const std::string& user) = 0;
    virtual int32_t OfferPackage(const std::string& widgetId, const std::string& version) = 0;
    virtual int32_t IsListFull(const std::string& user) = 0;
    virtual void SetListTime(const std::string& user, const std::string& updateTime) = 0;
    virtual int32_t CancelFromPage(const std::string& widgetId) = 0;

protected:
    ~ISchemeCommandTarget() = default;
};

// Parses and runs one command; -1 when it does not parse. target is null while there is no widget
// service: each method then gives its answer for that case.
int32_t ExecuteSchemeCommand(const char* text, ISchemeCommandTarget* target);

}  // namespace kelo
