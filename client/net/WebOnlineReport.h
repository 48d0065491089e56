#pragma once
// The online report: while a user is signed in, the main window's timer has this tell the online-status
// service that the client runs. Report addresses wait in a queue and are fetched one at a time on a worker
// thread, which posts WM_REPORT_DONE to the owner window when it is done; the next one starts only when
// the window has handled that. The queue and the worker are touched on the window's thread only.

#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "client/core/FrameServices.h"
#include "platform/WinTypes.h"

namespace kelo {

// The eight fields the check value covers: "UID,102,fenwo,fenwo,1,VERSION,fenwo,KEY".
std::string OnlineReportLine(const std::string& userId, const std::string& version, const std::string& key);
// "http://HOST/status/Insert.php?UID=...&Check=..." with the fixed fields; values go as given.
std::string OnlineReportAddress(const std::string& host, const std::string& userId,
                                const std::string& version, const std::string& key);

class CWebOnlineReport : public IFrameOnlineReport {
public:
    explicit CWebOnlineReport(HWND owner);
    // Stops a fetch under way, waits for its worker, then empties the queue.
    ~CWebOnlineReport() override;
    CWebOnlineReport(const CWebOnlineReport&) = delete;
    CWebOnlineReport& operator=(const CWebOnlineReport&) = delete;

    // Queues the report of this user (host and key are the settings OnlineStatusSite and ReportKey).
    void ReportOnline(const std::string& userId, const std::string& version) override;
    void ReportDone() override { OnReportDone(); }
    // The window received WM_REPORT_DONE: the finished worker is joined and the next address starts.
    void OnReportDone();

    size_t QueuedCount() const { return m_addresses.size(); }
    bool WorkerRunning() const { return m_worker != nullptr; }

private:
    struct Worker;

    void StartNext();

    HWND m_owner;
    std::unique_ptr<Worker> m_worker;
    std::deque<std::string> m_addresses;
};

std::unique_ptr<IFrameOnlineReport> MakeFrameOnlineReport(HWND window);

}  // namespace kelo
