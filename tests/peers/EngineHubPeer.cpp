// Plays the client for engine tests: the hub server side of the wire (written here from the wire format,
// not with the hub library) and the client window that answers the probe message.
//
// Usage: engine_hub_peer <engine identity text> [--no-window]
// With --no-window only the hub side is played (a real client answers the probe).
// Prints one line per event on standard output:
//   PORT <n>            listening on 127.0.0.1:<n>
//   AUTH <id> <hash>    a connection authenticated (accepted only for id 8193 and the given identity)
//   REFUSED <id> <hash> a connection with another identity was dropped
//   RECV <text>         a type-100 document from an authenticated engine (its zero byte removed)
//   CLOSED              an engine connection ended
//   QUITSENT            the quit document went out (then the peer ends)
// Reads commands on standard input, one per line:
//   SESSION <document>  the answer to the next session requests (default: the empty answer)
//   SEND <document>     a type-100 document to every authenticated connection
//   GARBAGE             a plain message before nothing sensible: raw bytes to every connection
//   QUIT                the quit document to every authenticated connection, then end
//   EXIT                end without a word

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/RegisteredMessage.h"

namespace {

constexpr char kProbeName[] = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";
constexpr char kQuit[] = "<fenwo cmd='quit' type='set' id=''/>";
constexpr char kSessionRequest[] = "<fenwo cmd='auth' type='get' id='1223'></fenwo>";

struct Connection {
    std::string buffer;
    bool authenticated = false;
};

std::string g_identity;
std::string g_sessionAnswer = "<fenwo cmd='auth' type='set' id=''/>";
std::map<int, Connection> g_connections;
std::string g_stdin;

void Say(const std::string& line) {
    std::string out;
    for (char c : line) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
}

void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string Frame(uint32_t type, const std::string& body) {
    uint32_t big = htonl(type);
    return std::string(reinterpret_cast<const char*>(&big), 4) + body;
}

// A FenwoCommand as the client's server sends it: type 100, the text and its zero byte.
void SendDocument(int fd, const std::string& text) {
    SendAll(fd, Frame(100, text + std::string(1, '\0')));
}

std::string Attribute(const std::string& text, const std::string& name) {
    size_t at = text.find(" " + name + "='");
    if (at == std::string::npos) return {};
    at += name.size() + 3;
    size_t end = text.find('\'', at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

// Called from the connection's own watch, which ends when the callback returns false.
void Drop(int fd) {
    auto it = g_connections.find(fd);
    if (it == g_connections.end()) return;
    close(fd);
    g_connections.erase(it);
    Say("CLOSED");
}

// Takes whole messages off the buffer: the authentication request ends with its root element, a
// document with the zero byte after its text.
void HandleBuffer(int fd) {
    Connection& c = g_connections[fd];
    for (;;) {
        // A sender that passes the text with its zero byte gets a second one from its hub client. No
        // message has type 0, so four zero bytes at a message start mean one such extra zero.
        size_t zeros = 0;
        while (zeros < c.buffer.size() && zeros < 4 && c.buffer[zeros] == '\0') ++zeros;
        if (zeros == c.buffer.size() && zeros < 4) return;
        if (zeros == 4) {
            c.buffer.erase(0, 1);
            continue;
        }
        if (c.buffer.size() < 4) return;
        uint32_t type = ntohl(*reinterpret_cast<const uint32_t*>(c.buffer.data()));
        size_t end;
        size_t next;
        if (type == 8) {
            end = c.buffer.find("</vorra>", 4);
            if (end == std::string::npos) return;
            end += 8;
            next = end;
        } else {
            end = c.buffer.find('\0', 4);
            if (end == std::string::npos) return;
            next = end + 1;
        }
        std::string body = c.buffer.substr(4, end - 4);
        c.buffer.erase(0, next);
        if (type == 8 && !c.authenticated) {
            std::string id = Attribute(body, "id");
            std::string hash = Attribute(body, "hash");
            if (id == "8193" && hash == g_identity) {
                c.authenticated = true;
                SendAll(fd, Frame(8, "<vorra type='auth'></vorra>"));
                Say("AUTH " + id + " " + hash);
            } else {
                Say("REFUSED " + id + " " + hash);
                Drop(fd);
                return;
            }
        } else if (type == 100 && c.authenticated) {
            Say("RECV " + body);
            if (body == kSessionRequest) SendDocument(fd, g_sessionAnswer);
        } else if (!c.authenticated) {
            Drop(fd);
            return;
        }
    }
}

bool OnConnection(int fd, unsigned) {
    char chunk[1024];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        Drop(fd);
        return false;
    }
    g_connections[fd].buffer.append(chunk, static_cast<size_t>(n));
    HandleBuffer(fd);
    return g_connections.count(fd) != 0;
}

bool OnListen(int listenFd, unsigned) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = accept(listenFd, reinterpret_cast<sockaddr*>(&from), &length);
    if (fd < 0) return true;
    g_connections[fd] = Connection{};
    kelo::AddFdWatch(fd, 1 | 8 | 16, OnConnection);
    return true;
}

void Command(const std::string& line) {
    if (line.rfind("SESSION ", 0) == 0) {
        g_sessionAnswer = line.substr(8);
    } else if (line.rfind("SEND ", 0) == 0) {
        for (auto& [fd, c] : g_connections) {
            if (c.authenticated) SendDocument(fd, line.substr(5));
        }
    } else if (line == "QUIT") {
        for (auto& [fd, c] : g_connections) {
            if (c.authenticated) SendDocument(fd, kQuit);
        }
        Say("QUITSENT");
        kelo::PostQuitMessage(0);
    } else if (line == "EXIT") {
        kelo::PostQuitMessage(0);
    }
}

bool OnStdin(int fd, unsigned) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        kelo::PostQuitMessage(0);
        return false;
    }
    g_stdin.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while ((eol = g_stdin.find('\n')) != std::string::npos) {
        std::string line = g_stdin.substr(0, eol);
        g_stdin.erase(0, eol + 1);
        Command(line);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool withWindow = argc == 2;
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "--no-window") == 0)) {
        std::fprintf(stderr, "usage: engine_hub_peer <engine identity> [--no-window]\n");
        return 2;
    }
    g_identity = argv[1];

    kelo::UINT probe = kelo::RegisterWindowMessage(kProbeName);
    kelo::MessageWindow window;
    window.OnMessage(probe,
                     [probe](kelo::WPARAM, kelo::LPARAM) { return static_cast<kelo::LRESULT>(probe); });
    if (withWindow && !window.Create("KeloFenwoClassWindow", "KeloFenwo", true)) {
        std::fprintf(stderr, "engine_hub_peer: window not published\n");
        return 1;
    }

    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd, 8) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "engine_hub_peer: cannot listen\n");
        return 1;
    }
    kelo::AddFdWatch(listenFd, 1, OnListen);
    kelo::AddFdWatch(STDIN_FILENO, 1 | 16, OnStdin);
    Say("PORT " + std::to_string(ntohs(address.sin_port)));
    int code = kelo::RunMessageLoop();
    for (auto& [fd, c] : g_connections) close(fd);
    close(listenFd);
    return code;
}
