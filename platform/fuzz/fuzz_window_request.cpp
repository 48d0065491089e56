// Requests to a published window as another process of the user sends them to its socket: the
// listener's request reader, the length checks and the copy-data path into the window's handler.
// The bytes go over a real connection; each input waits until the listener has closed it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/RuntimeFolder.h"
#include "platform/WindowFinder.h"

namespace {

using namespace kelo;

constexpr UINT kAllowed = WM_USER + 1;

// One published window on a thread of its own, for the life of the process.
std::string WindowSocket() {
    static const std::string path = [] {
        std::promise<HWND> made;
        std::thread([&made] {
            auto* window = new MessageWindow;
            window->OnMessage(WM_COPYDATA, [](WPARAM, LPARAM lParam) -> LRESULT {
                const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
                if (!copy || copy->cbData > kMaxCopyDataBytes || (copy->cbData && !copy->lpData))
                    std::abort();
                const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
                LRESULT sum = 0;
                for (DWORD i = 0; i < copy->cbData; ++i) sum += bytes[i];
                return sum;
            });
            // The window stays for the next input.
            window->OnMessage(WM_CLOSE, [](WPARAM, LPARAM) -> LRESULT { return 0; });
            window->AllowRemoteMessage(kAllowed);
            if (!window->Create("FuzzWindow", "fuzz", true)) std::abort();
            made.set_value(window->GetHwnd());
            RunMessageLoop();
        }).detach();
        HWND hwnd = made.get_future().get();
        return GetRuntimeFolder() + "w-" + std::to_string(HwndProcessId(hwnd)) + "-" +
               std::to_string(HwndSerial(hwnd)) + ".sock";
    }();
    return path;
}

}  // namespace

// Each connection's thread ends a moment after its answer, so the counts of allocations and frees of one
// input never match: libFuzzer's per-input leak check would run after every input. Leaks are still
// looked for once, when the run ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args(*argv, *argv + *argc);
    static char noLeakCheck[] = "-detect_leaks=0";
    args.insert(args.begin() + 1, noLeakCheck);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = WindowSocket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the listener may stop reading and close early
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // The listener answers at most one 16-byte record, then closes.
    char answer[64];
    size_t received = 0;
    for (;;) {
        // A request must never hold the connection; libFuzzer's own timer interrupts the wait now and then.
        pollfd waiter{fd, POLLIN, 0};
        int ready = poll(&waiter, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) std::abort();
        ssize_t n = recv(fd, answer + received % 32, 32, 0);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    if (received != 0 && received != 16) std::abort();
    close(fd);
    return 0;
}
