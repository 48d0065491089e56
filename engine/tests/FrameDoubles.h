/*
 * Lets a test drive the frame without a hub or a display and read afterwards what it did. The test
 * keeps a shared pointer to a HubRecord or CallLog and gives the same pointer to the doubles, so
 * the results outlive doubles that the frame has destroyed. In the record, the state and the
 * refusal flag are set by the test and steer the client's answers, and the remaining fields are
 * filled by the doubles. Window doubles write a log line for most operations and answer a close by
 * posting a notification to their owner.
 */
#pragma once
// Test doubles for the main frame: a hub client that records what the frame sends, and widget windows
// that record the operations the frame calls and report closes back as real windows do.

#include <memory>
#include <string>
#include <vector>

#include "engine/MainFrame.h"

namespace kelo::engine_test {

struct SentMessage {
    int type;
    std::string bytes;  // as handed to Send
    // True when Send was given a target peer; which peer it was is not kept.
    bool routed;
};

struct HubRecord {
    // GetState returns this unchanged, and neither Connect nor Close touches it, so a change of
    // state has to come from the test.
    int state = 1;
    // Connected but not yet authenticated: the hub client refuses to send.
    bool refusesSends = false;
    std::vector<SentMessage> sent;
    std::vector<int> connectPorts;
    // Overwritten by each Connect, whereas connectPorts grows by one entry per attempt.
    std::string connectIdentity;
    bool destroyed = false;
    // Copies the payloads in the order sent, without type or routing, so a test can compare the
    // whole list at once.
    std::vector<std::string> Documents() const {
        std::vector<std::string> out;
        for (const SentMessage& m : sent) out.push_back(m.bytes);
        return out;
    }
};

class RecordingClient : public IVorraClient {
public:
    explicit RecordingClient(std::shared_ptr<HubRecord> record) : m_record(std::move(record)) {}
    ~RecordingClient() override = default;
    int Connect(const VorraPeer* self, int port, const char*) override {
        m_record->connectPorts.push_back(port);
        // The peer is read without a check, so self must not be null.
        m_record->connectIdentity = self->hash;
        return 0;
    }
    int Close() override { return 0; }
    int GetPort() override { return 0; }
    int Send(int type, const char* data, int length, const VorraPeer* target) override {
        // A refused send leaves no entry, so the sent list holds accepted messages only.
        if (m_record->refusesSends) return -1;
        // Built from pointer and length, so zero bytes inside the data survive.
        m_record->sent.push_back({type, std::string(data, length), target != nullptr});
        return 0;
    }
    bool IsPeerOnline(const VorraPeer*) override { return false; }
    int GetState() override { return m_record->state; }

private:
    std::shared_ptr<HubRecord> m_record;
};

class RecordingHub : public CVorraclient_ {
public:
    explicit RecordingHub(std::shared_ptr<HubRecord> record) : m_record(record), m_double(record) {}
    // Runs while m_double still exists and leaves m_client null for the base class destructor,
    // which would otherwise see a pointer to a destroyed member.
    ~RecordingHub() override { DestroyClient(); }
    bool Load() override { return true; }
    int Create(IVorraReceiver*) override {
        // The client is a member of this object and not a heap allocation: it must never be
        // deleted through m_client, only unhooked.
        m_client = &m_double;
        return 0;
    }
    void DestroyClient() override {
        // Recorded only if Create had handed out a client; a repeated call changes nothing.
        if (m_client) m_record->destroyed = true;
        m_client = nullptr;
    }

private:
    std::shared_ptr<HubRecord> m_record;
    RecordingClient m_double;
};

// One line per call, "<widget id> <operation> <arguments>".
using CallLog = std::vector<std::string>;

class WindowDouble : public IWidgetStartupWnd {
public:
    WindowDouble(HWND owner, const WidgetInstance& instance, std::shared_ptr<CallLog> log, bool createFails)
        : m_owner(owner), m_instance(instance), m_log(std::move(log)), m_createFails(createFails) {}

    bool Create(uint32_t style, HWND parent, const RECT& r, uint32_t exStyle) override {
        // Logged before the result is chosen, so a failing creation also leaves its line. Widget w
        // with style 0x90000000, no parent, rectangle 1,2,3,4 and extended style 0 gives "w Create
        // 90000000 none 1,2,3,4 0".
        Log("Create " + Hex(style) + " " + (parent ? "parent" : "none") + " " + Rect(r) + " " + Hex(exStyle));
        return !m_createFails;
    }
    int IsEmbedded() override { return 0; }
    bool LoadContent(const std::string& path, bool show) override {
        Log("LoadContent " + path + (show ? " show" : ""));
        return true;
    }
    void GetRect(RECT& out) override { out = m_instance.rectangle; }
    // Moves are kept but not logged; a test sees them through GetRect. The rectangle passed to
    // Create is logged but not stored here.
    void SetRect(const RECT& rect) override { m_instance.rectangle = rect; }
    bool Reparent(uint32_t style, HWND, uint32_t exStyle, int mode) override {
        Log("Reparent " + Hex(style) + " " + Hex(exStyle) + " " + std::to_string(mode));
        return true;
    }
    // Reports that no animation started and leaves no log line.
    bool Animate(int, int, const RECT*, const RECT*, uint32_t) override { return false; }
    int BringToTop() override {
        Log("BringToTop");
        return 1;
    }
    int SetTopmost(int value) override {
        Log("SetTopmost " + std::to_string(value));
        return 1;
    }
    void SetAllTopmost(int value) override { Log("SetAllTopmost " + std::to_string(value)); }
    bool ReapplyTopmost() override {
        Log("ReapplyTopmost");
        return m_instance.filled != 0;
    }
    std::string GetWidgetId() override { return m_instance.info.id; }
    int GetWidgetType() override { return m_instance.info.kind; }
    // Only logs: the object is not freed and no notification is posted, unlike the two closes
    // below.
    void Delete() override { Log("Delete"); }
    void Close() override {
        Log("Close");
        PostWidgetNotify(m_owner, kWidgetClosed, m_instance.info.id);
    }
    void CloseAsHide() override {
        Log("CloseAsHide");
        PostWidgetNotify(m_owner, kWidgetHidden, m_instance.info.id);
    }
    void Update(int type, const char* context) override {
        // A null context is logged as (none), which keeps it apart from an empty one.
        Log("Update " + std::to_string(type) + " " + (context ? context : "(none)"));
    }
    void DeliverMessage(const std::string& text) override { Log("DeliverMessage " + text); }

private:
    static std::string Hex(uint32_t v) {
        // Eight hex digits and the terminator are the most a 32-bit value needs.
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%x", v);
        return buffer;
    }
    static std::string Rect(const RECT& r) {
        return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
               std::to_string(r.bottom);
    }
    void Log(const std::string& line) { m_log->push_back(m_instance.info.id + " " + line); }

    HWND m_owner;
    // A copy, so SetRect does not alter the instance the test passed in.
    WidgetInstance m_instance;
    std::shared_ptr<CallLog> m_log;
    bool m_createFails;
};

}  // namespace kelo::engine_test
