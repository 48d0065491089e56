/*
 * Downloads queued files over HTTP, one after another on a single worker thread, and resumes each
 * from what its partial file already holds. Start launches the worker, which pops the tasks in
 * order and hands each to Transfer. There the header callback decides from status and lengths what
 * becomes of the body, and the body callback writes it. The outcome shows in the done and
 * incomplete flags and in callbacks that run on threads of their own. m_taskLock guards the queue,
 * the callback pointers and the worker's handle; m_stopping cuts pauses and transfers short.
 */
#include "update/library/UpdateDownloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/FileHelpers.h"
#include "platform/CurlSockets.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "protocol/XmlText.h"
#include "update/library/UpdateFiles.h"

namespace kelo::tamsun {
namespace {

constexpr const char* kAgent = "MyAgent";
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSpaceMarginMiB = 50;
constexpr uint32_t kMinChunkBytes = 1024;  // libcurl's smallest receive buffer
// Every transfer gives up on a host that does not connect, or that sends (almost) nothing for a while.
constexpr long long kDefaultConnectTimeoutSeconds = 30;
constexpr long long kDefaultLowSpeedTimeSeconds = 60;
constexpr long long kDefaultLowSpeedLimitBytes = 100;

// A positive setting, else its default.
long PositiveSetting(const char* name, long long defaultValue) {
    // The same bounds serve seconds and bytes per second: 1 to 31,536,000, so a time in seconds
    // can still be multiplied by 1000 in a 64-bit long.
    return static_cast<long>(kelo::Settings::GetIntInRange(name, defaultValue, 1, 86400LL * 365));
}

void GlobalInit() {
    // libcurl's global set-up has to come before its first handle and must not race, so
    // downloaders made on several threads share one call.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "bytes a-b/total" or "bytes */total"; first is -1 for the second form, total -1 when it is "*".
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& total) {
    // OnHeader passes the value with its line end still on it.
    std::string text = value;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.rfind("bytes ", 0) != 0) return false;
    text = text.substr(6);
    size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    std::string range = text.substr(0, slash), length = text.substr(slash + 1);
    auto number = [](const std::string& digits, int64_t& out) {
        // 18 digits stay below the largest int64_t, about 9.2e18, so the sum below cannot
        // overflow.
        if (digits.empty() || digits.size() > 18) return false;
        out = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    if (length == "*")
        total = -1;
    else if (!number(length, total))
        return false;
    if (range == "*") {
        first = -1;
        return true;
    }
    // "bytes 600-999/1000" gives first 600 and total 1000. The last offset is only checked for
    // sense, not handed out.
    size_t dash = range.find('-');
    int64_t last = 0;
    return dash != std::string::npos && number(range.substr(0, dash), first) &&
           number(range.substr(dash + 1), last) && last >= first;
}

// The open partial file; closed on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { Close(); }
    int Get() const { return m_fd; }
    // The result matters because a file system may report a failed write only at close. The
    // descriptor is forgotten even then, so the destructor cannot close a number that has been
    // given out again.
    bool Close() {
        if (m_fd < 0) return true;
        bool ok = close(m_fd) == 0;
        m_fd = -1;
        return ok;
    }

private:
    int m_fd;
};

}  // namespace

bool SetTaskText(char (&field)[kTaskTextSize], const std::string& text) {
    std::memset(field, 0, kTaskTextSize);
    // Text that would leave no room for the terminator is refused, and so is an embedded NUL,
    // which would cut the text short for readers. The field is then left empty.
    if (text.size() >= kTaskTextSize || text.find('\0') != std::string::npos) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

bool HasRoomForDownload(uint64_t freeBytes, uint64_t length) {
    // Both sides count whole MiB: a file of 100 MiB needs 150 MiB free. Dividing before adding
    // keeps a huge announced length from wrapping round.
    return freeBytes / kMiB >= length / kMiB + kSpaceMarginMiB;
}

// One transfer's state, shared with libcurl's callbacks on the worker.
struct TransferState {
    // Transfer goes by this value after libcurl returns. A callback that stops the transfer on
    // purpose makes libcurl report an error too, so its result code alone cannot tell an already
    // whole file from a failure.
    enum class Outcome { kUndecided, kRead, kComplete, kIncomplete };

    TransferState(CUpdateDownloader* owner, const UpdateDownloadTask* task, CURL* easy, int fd,
                  uint64_t start, uint64_t maxLength)
        : owner(owner), task(task), easy(easy), fd(fd), start(start), maxLength(maxLength) {}

    CUpdateDownloader* owner;
    const UpdateDownloadTask* task;
    CURL* easy;
    // Borrowed: Transfer's FileDescriptor owns it and closes it.
    int fd;
    uint64_t start;      // S, the partial file's size before the request
    uint64_t maxLength;  // the longest file this task takes (a description's cap)
    // The length of the whole file, not of the part still to come.
    uint64_t length = 0;
    // Bytes of the file in hand, the kept part included, which is also the offset of the next
    // write.
    uint64_t count = 0;
    Outcome outcome = Outcome::kUndecided;
    bool writeFailed = false;
    bool sawLocation = false;
    std::string contentRange;
    std::string folder;

    void Discard(const char* why) {
        UpdateTrace("update download: %s; the partial file is discarded\n", why);
        // An unusable partial file left as it is would make the next attempt ask for the same
        // range and fail the same way; emptied, it lets that attempt start from zero.
        if (ftruncate(fd, 0) != 0) UpdateTrace("update download: cannot truncate the partial file\n");
        outcome = Outcome::kIncomplete;
    }

    // A file longer than the task takes is refused before a byte of it is written.
    bool TooLong() {
        if (length <= maxLength) return false;
        UpdateTrace("update download: %llu bytes is more than the %llu a description may have\n",
                    static_cast<unsigned long long>(length), static_cast<unsigned long long>(maxLength));
        outcome = Outcome::kIncomplete;
        return true;
    }

    // At the end of the final response's headers: what to do with the body.
    bool Decide() {
        // True lets libcurl go on to the body. False ends the transfer, with outcome already
        // saying why, except when only a stop request ended it.
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        int64_t first = -1, total = -1;
        if (code == 200) {
            curl_off_t announced = -1;
            // Without a length nobody could tell a whole file from a connection that broke off.
            if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
                announced < 0) {
                UpdateTrace("update download: no length announced\n");
                outcome = Outcome::kIncomplete;
                return false;
            }
            length = static_cast<uint64_t>(announced);
            if (TooLong()) return false;
            // The server ignored the range, but the kept bytes already have the announced length,
            // so nothing is read. An empty file with nothing kept goes on as an ordinary read.
            if (start == length && start > 0) {
                outcome = Outcome::kComplete;
                return false;
            }
            if (start > length) {
                Discard("the partial file is longer than the file");
                return false;
            }
            if (start > 0) {
                // The server sends the whole file: it is written again from its start.
                UpdateTrace("update download: the server does not resume; starting over\n");
                // Overwriting alone is not enough: if this transfer broke off too, the file would
                // hold new bytes followed by old ones, and its size would no longer say how much
                // is good.
                if (ftruncate(fd, 0) != 0) {
                    outcome = Outcome::kIncomplete;
                    return false;
                }
            }
            count = 0;
        } else if (code == 206) {
            if (!ParseContentRange(contentRange, first, total) || first < 0 || total < 0) {
                UpdateTrace("update download: unusable Content-Range\n");
                outcome = Outcome::kIncomplete;
                return false;
            }
            // A range from any other offset, written behind the kept bytes, would corrupt the
            // file.
            if (static_cast<uint64_t>(first) != start) {
                Discard("the range does not continue the partial file");
                return false;
            }
            // With 600 bytes kept, "bytes 600-999/1000" sets length to 1000 and count to 600,
            // leaving 400 to arrive.
            length = static_cast<uint64_t>(total);
            if (TooLong()) return false;
            count = start;
        } else if (code == 416) {
            if (ParseContentRange(contentRange, first, total) && first < 0 && total >= 0) {
                if (static_cast<uint64_t>(total) == start) {
                    length = start;
                    outcome = Outcome::kComplete;
                    return false;
                }
                if (static_cast<uint64_t>(total) < start) {
                    Discard("the partial file is longer than the file");
                    return false;
                }
            }
            outcome = Outcome::kIncomplete;
            return false;
        } else {
            UpdateTrace("update download: status %ld\n", code);
            outcome = Outcome::kIncomplete;
            return false;
        }
        // Room is asked for the full length, even when part of it is already on disk.
        if (!HasRoomForDownload(GetDiskFreeBytes(folder.c_str()), length)) {
            UpdateTrace("update download: not enough disk space for %llu bytes\n",
                        static_cast<unsigned long long>(length));
            outcome = Outcome::kIncomplete;
            return false;
        }
        // A freshly opened descriptor stands at offset 0; without the seek, a resumed body would
        // overwrite the start of the file.
        if (lseek(fd, static_cast<off_t>(count), SEEK_SET) < 0) {
            outcome = Outcome::kIncomplete;
            return false;
        }
        outcome = Outcome::kRead;
        // A resumed download reports where it stands at once, before new data arrives.
        if (count > 0) owner->Progress(*task, count, length);
        return !owner->m_stopping;
    }

    size_t OnHeader(const char* data, size_t size) {
        std::string line(data, size);
        // After a redirect or an interim answer the headers of the next response follow; what the
        // previous one said must not count for it.
        if (line.rfind("HTTP/", 0) == 0) {
            contentRange.clear();
            sawLocation = false;
            return size;
        }
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            // Interim answers and redirects with a Location are followed by another response, so
            // the decision waits. A 3xx without a Location is final, and Decide refuses it by its
            // status.
            if (code < 200 || (code >= 300 && code < 400 && sawLocation)) return size;
            // Taking fewer bytes than offered is how a callback tells libcurl to end the transfer.
            return Decide() ? size : 0;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) return size;
        std::string name = line.substr(0, colon);
        // HTTP header names are case-insensitive.
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-range") contentRange = value;
        if (name == "location") sawLocation = true;
        return size;
    }

    size_t OnBody(const char* data, size_t size) {
        if (outcome != Outcome::kRead) return 0;
        // Never past the announced length.
        size_t take = static_cast<size_t>(std::min<uint64_t>(size, length - count));
        // write may take only part of the data, or be interrupted by a signal before it takes any.
        for (size_t done = 0; done < take;) {
            ssize_t n = write(fd, data + done, take - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                UpdateTrace("update download: write failed: %s\n", strerror(n < 0 ? errno : ENOSPC));
                writeFailed = true;
                return 0;
            }
            done += static_cast<size_t>(n);
        }
        // Counted once the whole piece is written. After a failed write the file may hold a little
        // more than count, which does no harm, as the next attempt starts from the file's real
        // size.
        count += take;
        owner->Progress(*task, count, length);
        if (take < size) {
            UpdateTrace("update download: more data than announced\n");
            return 0;
        }
        owner->Pause();
        return size;
    }
};

CUpdateDownloader::CUpdateDownloader() {
    GlobalInit();
}

CUpdateDownloader::~CUpdateDownloader() {
    m_stopping = true;
    m_pauseWake.notify_all();
    // The worker goes first, because it is what adds callback threads; after it has ended, the
    // list can no longer grow.
    JoinWorker();
    JoinCallbacks();
}

void CUpdateDownloader::SetBaseUrl(const std::string& url) {
    std::lock_guard hold(m_taskLock);
    m_baseUrl = url;
}

void CUpdateDownloader::SetProxy(const std::string& host, int32_t port, const std::string& user,
                                 const std::string& password) {
    std::lock_guard hold(m_taskLock);
    m_proxyHost = host;
    m_proxyPort = port;
    m_proxyUser = user;
    m_proxyPassword = password;
}

void CUpdateDownloader::SetTimeouts(int32_t connectMs, int32_t sendMs, int32_t receiveMs) {
    std::lock_guard hold(m_taskLock);
    m_connectTimeoutMs = connectMs;
    m_sendTimeoutMs = sendMs;
    m_receiveTimeoutMs = receiveMs;
}

void CUpdateDownloader::AddTask(const UpdateDownloadTask& task) {
    std::lock_guard hold(m_taskLock);
    m_tasks.push_back(task);
}

void CUpdateDownloader::RemoveTask(const std::string& url) {
    // A task's field holds at most this many characters, so a longer address is compared by its
    // beginning.
    std::string key = url.substr(0, kTaskTextSize - 1);
    std::lock_guard hold(m_taskLock);
    // The task being transferred has already left the queue and is not affected.
    std::erase_if(m_tasks, [&](const UpdateDownloadTask& task) { return key == task.url; });
}

void CUpdateDownloader::SetPacing(int32_t pauseMs, uint32_t chunkBytes) {
    m_pacingMs = pauseMs;
    // The lower bound is applied in Transfer: a chunk size of 0 ends up as 1024 there.
    m_chunkBytes = std::min(chunkBytes, kMaxChunkBytes);
}

void CUpdateDownloader::Start() {
    std::lock_guard hold(m_taskLock);
    m_stopping = false;
    if (m_workerActive) return;  // the running worker takes the new tasks too
    // A worker that decided to end no longer needs the lock.
    if (m_worker.joinable()) m_worker.join();
    m_workerActive = true;
    try {
        m_worker = std::thread(&CUpdateDownloader::WorkerMain, this);
    } catch (...) {
        // Reported as incomplete, so that a caller polling the flags does not wait for a worker
        // that never started.
        m_workerActive = false;
        m_incomplete = true;
    }
}

// The worker drops the tasks still queued when it sees the flag. Callbacks already under way go
// on; the destructor is what waits for them.
void CUpdateDownloader::Stop() {
    m_stopping = true;
    m_pauseWake.notify_all();
    JoinWorker();
}

void CUpdateDownloader::StopAndReset() {
    Stop();
    // Cleared after the worker has ended, as it could otherwise set them again. The queue is
    // cleared here too, for the case that no worker was running to do it.
    m_descriptionDone = false;
    m_packageDone = false;
    m_incomplete = false;
    std::lock_guard hold(m_taskLock);
    m_tasks.clear();
}

// The object must come from new and must not be touched after this call.
void CUpdateDownloader::Shutdown() {
    delete this;
}

void CUpdateDownloader::SetDownloadFolder(const std::string& folder) {
    std::lock_guard hold(m_taskLock);
    m_downloadFolder = folder;
}

std::string CUpdateDownloader::GetSpareText() {
    std::lock_guard hold(m_taskLock);
    return m_spareText;
}

void CUpdateDownloader::SetCallbacks(DownloadDoneProc onDone, DownloadDoneProc onError,
                                     DownloadProgressProc onProgress, int32_t userData) {
    std::lock_guard hold(m_taskLock);
    m_onDone = onDone;
    m_onError = onError;
    m_onProgress = onProgress;
    m_userData = userData;
}

void CUpdateDownloader::JoinWorker() {
    std::thread worker;
    {
        std::lock_guard hold(m_taskLock);
        // A progress callback runs on the worker and may call Stop; a thread that joined itself
        // would never end.
        if (!m_worker.joinable() || m_worker.get_id() == std::this_thread::get_id()) return;
        // Taken out under the lock but joined without it: the worker needs m_taskLock to finish,
        // so holding it here would deadlock.
        worker = std::move(m_worker);
    }
    // The transfer gives up at its next progress call, so the worker ends within moments.
    worker.join();
}

void CUpdateDownloader::JoinCallbacks() {
    std::vector<std::thread> threads;
    {
        std::lock_guard hold(m_callbackLock);
        threads.swap(m_callbackThreads);
    }
    // A callback may itself destroy the downloader. Its own thread cannot be joined from within,
    // so it is detached.
    for (std::thread& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
}

void CUpdateDownloader::Pause() {
    int32_t ms = m_pacingMs;
    // Called from the body callback, the wait holds back libcurl's next read and so slows the
    // transfer; a stop request ends it early.
    if (ms <= 0) return;
    std::unique_lock hold(m_pauseLock);
    m_pauseWake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

void CUpdateDownloader::Progress(const UpdateDownloadTask& task, uint64_t count, uint64_t length) {
    DownloadProgressProc proc;
    int32_t userData;
    {
        // Copied under the lock and called outside it, so that the callback may use methods that
        // take the same lock.
        std::lock_guard hold(m_taskLock);
        proc = m_onProgress;
        userData = m_userData;
    }
    if (!proc) return;
    // Rounded down: 999 of 1000 bytes are 99 percent, and 100 appears only at the full length. An
    // empty file counts as 100 and avoids a division by zero.
    int32_t percent = length == 0 ? 100 : static_cast<int32_t>(count * 100 / length);
    // An exception must not travel through libcurl's C code, which called this.
    try {
        proc(task, percent, userData);
    } catch (...) {
    }
}

void CUpdateDownloader::Callback(DownloadDoneProc proc, const UpdateDownloadTask& task, bool lastTask) {
    if (!proc || m_stopping) return;
    int32_t userData;
    {
        std::lock_guard hold(m_taskLock);
        userData = m_userData;
    }
    std::lock_guard hold(m_callbackLock);
    try {
        // On a thread of its own the callback may call Stop, which waits for the worker, without
        // the worker waiting for it in turn. The task is copied, as the worker's own goes out of
        // scope.
        m_callbackThreads.emplace_back([proc, task, userData, lastTask] {
            NameThisThread("update-callback");
            try {
                proc(task, userData, lastTask);
            } catch (...) {
            }
        });
    } catch (...) {
    }
}

void CUpdateDownloader::WorkerMain() {
    NameThisThread("update-download");
    for (;;) {
        UpdateDownloadTask task;
        bool last = false;
        {
            std::lock_guard hold(m_taskLock);
            // The look at the queue and the end of the worker share one hold of the lock. A task
            // added before it is seen here; one added after it finds the worker inactive, and
            // Start makes a new one.
            if (m_stopping || m_tasks.empty()) {
                m_tasks.clear();
                m_workerActive = false;
                return;
            }
            task = m_tasks.front();
            m_tasks.pop_front();
            // Judged at this moment: a task added later gets a last mark of its own.
            last = m_tasks.empty();
        }
        std::string requestUrl;
        DownloadDoneProc onDone, onError;
        {
            std::lock_guard hold(m_taskLock);
            requestUrl =
                task.isFullUrl ? std::string(task.prefix) + task.url : m_baseUrl + task.prefix + task.url;
            onDone = m_onDone;
            onError = m_onError;
        }
        try {
            Transfer(task, requestUrl);
            // Transfer also returns normally after an incomplete download, so onDone says that the
            // task was dealt with and the flags say how. onError follows exceptions alone.
            Callback(onDone, task, last);
        } catch (const Exception& error) {
            UpdateTrace("update download: %s\n", error.what());
            m_incomplete = true;
            Callback(onError, task, last);
        } catch (...) {
            m_incomplete = true;
            Callback(onError, task, last);
        }
    }
}

void CUpdateDownloader::Transfer(const UpdateDownloadTask& task, const std::string& requestUrl) {
    // The scheme is dropped: whatever it said, the request is an HTTP request to the host.
    std::string rest = requestUrl.size() > 7 ? requestUrl.substr(7) : std::string();
    size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (host.empty() || path.empty()) throw Exception("发送的URL请求中主机名或路径为空");
    m_currentUrl = requestUrl;

    std::string url = task.url;
    size_t dot = LastElement(url).rfind('.');
    // Only the exact ending ".xml" of the last element makes a description; everything else is a
    // package. The kind picks the done flag and the size cap.
    bool description = dot != std::string::npos && LastElement(url).substr(dot) == ".xml";
    (description ? m_descriptionDone : m_packageDone) = false;

    std::string target = task.localPath;
    std::string partial;
    if (target.empty()) {
        std::string name = LastElement(m_currentUrl);
        // The name comes from the address and becomes part of a local path, so it has to be a bare
        // file name.
        if (!IsPlainFileName(name)) {
            UpdateTrace("update download: no plain file name in the address\n");
            m_incomplete = true;
            return;
        }
        std::string folder;
        {
            std::lock_guard hold(m_taskLock);
            folder = m_downloadFolder;
        }
        // Without a target the file grows under its final name, and no move follows.
        partial = folder + (EndsWith(folder, "/") ? "" : "/") + name;
    } else {
        // "big.run" is collected in "big.run.zqd" beside it, so the target name shows nothing but
        // a whole file.
        partial = CutAfterExtension(target) + ".zqd";
    }

    // Resumed only in a regular file: a FIFO in its place would take the download and then hold it up.
    FileDescriptor file(open(partial.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    // The check looks at the opened descriptor, not at the path, so it holds for the very file
    // that is written.
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        UpdateTrace("update download: cannot open the partial file\n");
        m_incomplete = true;
        return;
    }

    CURL* easy = curl_easy_init();
    if (!easy) throw Exception("Error::InterOpen");
    // A description is read whole into memory later: it is capped while it downloads.
    const uint64_t maxLength = description ? kMaxXmlBytes : UINT64_MAX;
    TransferState state{this, &task, easy, file.Get(), static_cast<uint64_t>(st.st_size), maxLength};
    size_t folderEnd = partial.rfind('/');
    state.folder = folderEnd == std::string::npos ? "." : partial.substr(0, folderEnd + 1);

    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    if (!m_allowCache) {
        headers = curl_slist_append(headers, "Cache-Control: no-cache");
        headers = curl_slist_append(headers, "Pragma: no-cache");
    }
    std::string fullUrl = "http://" + host + path;
    curl_easy_setopt(easy, CURLOPT_URL, fullUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for time-outs, which does not go with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    kelo::UseCloseOnExecSockets(easy);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kAgent);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // This bounds one body callback, and each is followed by a pause: 1024 bytes and 10 ms allow
    // about 100 KiB/s at most.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::max(m_chunkBytes.load(), kMinChunkBytes)));
    std::string range = std::to_string(state.start) + "-";
    // "600-" asks for everything from byte 600 on. With nothing kept no range is sent, and a plain
    // 200 is the expected answer.
    if (state.start > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    if (description) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxLength));
    {
        std::lock_guard hold(m_taskLock);
        if (!m_proxyHost.empty()) {
            std::string proxy = m_proxyHost + ":" + std::to_string(m_proxyPort);
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, m_proxyUser.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, m_proxyPassword.c_str());
        }
        // Time-outs set by SetTimeouts win over the settings; there are always some.
        long connectMs = m_connectTimeoutMs > 0
                             ? long{m_connectTimeoutMs}
                             : PositiveSetting("UpdateConnectTimeout", kDefaultConnectTimeoutSeconds) * 1000;
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
        if (m_receiveTimeoutMs > 0) {
            // A receive time-out: no byte for that long ends the transfer.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // libcurl counts whole seconds here: 2500 ms become 2, and 500 ms become 1 instead of
            // 0, which would switch the check off.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, long{m_receiveTimeoutMs} / 1000));
        } else {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                             PositiveSetting("UpdateLowSpeedLimit", kDefaultLowSpeedLimitBytes));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                             PositiveSetting("UpdateLowSpeedTime", kDefaultLowSpeedTimeSeconds));
        }
    }
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(
        easy, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* self) -> size_t {
            return static_cast<TransferState*>(self)->OnHeader(data, size * count);
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* self) -> size_t {
            return static_cast<TransferState*>(self)->OnBody(data, size * count);
        });
    // libcurl calls the function below only with this at 0. It also runs while no data arrives, so
    // a stop request ends a stalled transfer too.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(
        easy, CURLOPT_XFERINFOFUNCTION,
        +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            return static_cast<CUpdateDownloader*>(self)->m_stopping ? 1 : 0;
        });
    CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    // Closed before any move, so that a late write error keeps the file from its target name.
    bool closed = file.Close();

    using Outcome = TransferState::Outcome;
    switch (state.outcome) {
        case Outcome::kUndecided:
            // No response at all.
            if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY ||
                result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT)
                throw Exception("Error::InternetConnect");
            if (result == CURLE_URL_MALFORMAT) throw Exception("Error:HttpOpenRequest");
            throw Exception("Error:HttpSendRequest");
        case Outcome::kIncomplete:
            // Unless it was discarded, the partial file stays for the next attempt.
            m_incomplete = true;
            return;
        case Outcome::kComplete:
            // The partial file already held the whole file.
            if (!target.empty() && !MoveFileOver(partial, target)) {
                m_incomplete = true;
                return;
            }
            (description ? m_descriptionDone : m_packageDone) = true;
            return;
        case Outcome::kRead:
            break;
    }
    // The byte count decides, not libcurl's result: a time-out, a stop or a broken connection
    // leaves count short of length, and the kept bytes are resumed later.
    if (!closed || state.writeFailed || state.count != state.length) {
        m_incomplete = true;
        return;
    }
    if (!target.empty() && !MoveFileOver(partial, target)) {
        UpdateTrace("update download: cannot move the download into place\n");
        m_incomplete = true;
        return;
    }
    (description ? m_descriptionDone : m_packageDone) = true;
    // Clears the mark that an earlier failed attempt may have left.
    m_incomplete = false;
}

}  // namespace kelo::tamsun
