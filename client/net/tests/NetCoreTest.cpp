// NetCore, the client's own HTTP client: addresses, the request head byte for byte, and whole transfers
// against a server played on a raw socket (statuses, cookies, lengths, heads in pieces, refusals, resets,
// early closes, silence, caps), all on this thread's loop.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/net/AsyncSocketEx.h"
#include "client/net/HttpObj.h"
#include "client/net/NetCore.h"
#include "platform/MessageLoop.h"
#include "platform/Settings.h"
#include "tests/peers/RawHttpPeer.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TimeOutCheck.h"

using namespace NetCore;
using namespace rawpeer;

namespace {

// Sent when the test adds no user agent. RequestBytesAreExact expects it as the last header,
// because the headers leave in byte order of their names.
const std::string kUserAgent = "User-Agent: KeloFenwo/2.0 (compatible; MSIE 5.01; Windows NT 5.1;)\r\n";

// What a transfer reported, one line per report; runs of body pieces count once.
class Recorder : public IHttpCallback {
public:
    // The first error already sets ended, although some transfers go on to report data and a
    // completion after it. A test that needs the later reports must wait for the last one by its
    // text, with WaitFor or Run.
    void OnError(int32_t code, const char* text) override {
        events.push_back("error " + std::to_string(code) + " " + text);
        ended = true;
    }
    // The text is taken by its length, so nothing here relies on a terminating zero.
    void OnHead(const char* head, int length) override {
        heads.emplace_back(head, static_cast<size_t>(length));
        events.push_back("head");
    }
    void OnStatus(int32_t status) override { events.push_back("status " + std::to_string(status)); }
    void OnContentLength(int64_t length) override { events.push_back("length " + std::to_string(length)); }
    void OnCookie(const char* cookie, int length) override {
        events.push_back("cookie " + std::string(cookie, static_cast<size_t>(length)));
    }
    // Every piece goes into body, but neighbouring pieces leave a single line in events. How TCP
    // cuts a body into reads is not fixed, so an expected list with one line per piece would not
    // be stable.
    void OnData(const char* data, int length) override {
        body.append(data, static_cast<size_t>(length));
        if (events.empty() || events.back() != "data") events.push_back("data");
    }
    void OnComplete() override {
        events.push_back("complete");
        ended = true;
    }

    std::vector<std::string> events;
    std::vector<std::string> heads;
    std::string body;
    // Nothing here sets it back to false. A test that runs several transfers assigns a fresh
    // Recorder before each one, or WaitEnded would return at once.
    bool ended = false;
};

// Each test gets its own settings and at most one live object at a time. The object holds the
// address of m_recorder, so it has to be released before the fixture's members go.
class NetCoreTest : public ::testing::Test {
protected:
    // Starting from an empty settings file keeps the settings of an earlier test, or of the
    // environment, out of this one.
    void SetUp() override {
        m_settings = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : ".") + "/netcore-settings.conf";
        UseSettings("");
    }
    // The object goes first, while its recorder still exists. The variable is then removed and the
    // settings are read again, so that nothing set here reaches the next test in this process.
    void TearDown() override {
        HttpRelease(&m_object);
        unsetenv("KELO_SETTINGS");
        kelo::Settings::Reload();
        unlink(m_settings.c_str());
    }

    // May be called again within a test: the file is truncated, so the new lines replace the
    // earlier ones instead of adding to them. The tests call it before they start the transfer
    // that it is meant for.
    void UseSettings(const std::string& lines) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Reload reads the file.
        std::ofstream(m_settings, std::ios::trunc) << lines;
        chmod(m_settings.c_str(), 0600);
        setenv("KELO_SETTINGS", m_settings.c_str(), 1);
        kelo::Settings::Reload();
    }

    // Starts a GET of `url` (plus headers) reporting to m_recorder.
    CHttpObj* Start(const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        // This overwrites m_object, so an earlier object must have been released already. The
        // checks below do not stop the test, but a failed Init would leave StartTransfer without a
        // request, and it throws then.
        m_object = HttpCreate();
        EXPECT_NE(m_object, nullptr);
        EXPECT_EQ(m_object->Init(), 1);
        EXPECT_EQ(m_object->SetUrl(url.c_str()), 1) << url;
        for (const auto& [name, value] : headers)
            EXPECT_EQ(m_object->AddHeader(name.c_str(), value.c_str()), 1);
        // The callback must be set before the start, because StartTransfer can report an error
        // before it returns, as it does for a refused address.
        EXPECT_TRUE(m_object->SetCallback(&m_recorder));
        m_object->StartTransfer();
        // The concrete type gives the tests GetState and BufferedHeadBytes.
        return static_cast<CHttpObj*>(m_object);
    }
    // Until the first error or the completion.
    bool WaitEnded() {
        // The transfer only moves while this thread's loop is pumped, so waiting and running it
        // are the same thing.
        return kelo::test::PumpUntil([this] { return m_recorder.ended; });
    }
    // Until the given report (within the limit, when given): a transfer may go on after an error.
    bool WaitFor(const std::string& event, int limitMs = -1) {
        // A reference and not a copy: the reports are added while the loop is pumped, and the
        // condition must see them.
        auto& events = m_recorder.events;
        return kelo::test::PumpUntil(
            [&] { return std::find(events.begin(), events.end(), event) != events.end(); }, limitMs);
    }
    // The whole transfer of `url`, up to its last report.
    void Run(const std::string& url, const std::string& last) {
        // Waiting for the last expected report, not for the first end, lets a table hold cases in
        // which an error is followed by data and a completion.
        Start(url);
        EXPECT_TRUE(WaitFor(last)) << "the transfer never reported " << last;
    }

    std::string m_settings;
    // HttpRelease sets it to null and accepts null, so TearDown also works for a test that
    // released its object or never made one.
    IHttpObj* m_object = nullptr;
    Recorder m_recorder;
};

// ---- addresses ----

TEST(NetCoreUrlTest, Table) {
    // For a row with ok false the other fields are not compared. A null path means that the path
    // is not compared, which spares the table a copy of the very long one.
    struct Case {
        std::string url;
        bool ok;
        int32_t scheme;
        const char* host;
        const char* path;
        int32_t port;
    };
    // The rows sit on both sides of each limit. Port 65535 is accepted and 65536 refused; "8" and
    // "0" are too short to count as a port and give 80, while "00" is read, is zero and is
    // refused. "a.b/" with 2044 more characters makes 2048 and passes, one more fails. An https
    // address parses, and also gets port 80 when it names none.
    const Case cases[] = {
        {"http://www.kelo.example/a/b?x=1&y=2", true, kSchemeHttp, "www.kelo.example", "/a/b?x=1&y=2", 80},
        {"www.kelo.example", true, kSchemeHttp, "www.kelo.example", "/", 80},  // no scheme: http, port 80
        {"HTTP://a.b:8080/p", true, kSchemeHttp, "a.b", "/p", 8080},
        {"HtTpS://a.b/", true, kSchemeHttps, "a.b", "/", 80},
        {"http://a.b", true, kSchemeHttp, "a.b", "/", 80},
        {"a.b:65535/p", true, kSchemeHttp, "a.b", "/p", 65535},
        {"a.b:xy/p", true, kSchemeHttp, "a.b:xy", "/p", 80},  // not a number: stays in the host
        {"a.b:8/p", true, kSchemeHttp, "a.b", "/p", 80},      // too short to be read
        {"a.b:/p", true, kSchemeHttp, "a.b", "/p", 80},
        {"a.b/x:9", true, kSchemeHttp, "a.b", "/x:9", 80},  // a colon after the slash is the path's
        {"http://localhost/", false, 0, "", "", 0},         // a host needs a dot
        {"ftp://a.b/", false, 0, "", "", 0},
        {"httpss://a.b/", false, 0, "", "", 0},         // more than five characters of scheme
        {"a.b:0/", true, kSchemeHttp, "a.b", "/", 80},  // one character is too short for a port
        {"a.b:00/", false, 0, "", "", 0},
        {"a.b:65536/", false, 0, "", "", 0},
        {"", false, 0, "", "", 0},
        {"a.b/" + std::string(2044, 'x'), true, kSchemeHttp, "a.b", nullptr, 80},  // 2048 characters
        {"a.b/" + std::string(2045, 'x'), false, 0, "", "", 0},
    };
    for (const Case& c : cases) {
        CParsedUrl parsed;
        // A wrong verdict stops the test here, since the fields would mean nothing after it.
        ASSERT_EQ(ParseUrl(c.url.c_str(), parsed), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(parsed.scheme, c.scheme) << c.url;
        EXPECT_EQ(parsed.host, c.host) << c.url;
        if (c.path) {
            EXPECT_EQ(parsed.path, c.path) << c.url;
        }
        EXPECT_EQ(parsed.port, c.port) << c.url;
        // The full address keeps the spelling it was given, upper case in the scheme included.
        EXPECT_EQ(parsed.full, c.url);
    }
    CParsedUrl parsed;
    EXPECT_FALSE(ParseUrl(nullptr, parsed));
}

TEST(NetCoreRequestTest, HttpsAndBadAddressesAreRefusedAndKeepTheEarlierOne) {
    // The parser accepts https, as the table above shows, so it is the request that turns this
    // scheme down.
    CHttpRequestEx request;
    EXPECT_EQ(request.SetUrl("http://mail.kelo.example:81/m?x=1"), 1);
    for (const char* refused : {"https://mail.kelo.example/", "http://nodot/", "gopher://a.b/"}) {
        // Both ways of setting an address are tried with each refused one. Host, port, path and
        // method must still be those of the first address afterwards, so a refused call leaves no
        // half-changed request, and a refused post does not turn the GET into a POST.
        EXPECT_EQ(request.SetUrl(refused), -1) << refused;
        EXPECT_EQ(request.SetPostData(refused, "x", 1), -1) << refused;
        EXPECT_EQ(request.m_host, "mail.kelo.example");
        EXPECT_EQ(request.m_port, 81);
        EXPECT_EQ(request.m_path, "/m?x=1");
        EXPECT_EQ(request.m_method, kMethodGet);
    }
}

TEST(NetCoreRequestTest, HeadOnPort80AndHeadersInByteOrder) {
    // The last argument of AddHeader says whether a value that is already there is replaced.
    // COOKIE keeps "a=1" because the second call passes false, and User-Agent becomes "second"
    // because its second call passes true.
    CHttpRequestEx request;
    ASSERT_EQ(request.SetUrl("mail.kelo.example/mailproxy/mail.php"), 1);
    request.AddHeader("User-Agent", "first", true);
    request.AddHeader("COOKIE", "a=1", true);
    request.AddHeader("COOKIE", "kept", false);
    request.AddHeader("Accept", "*/*", true);
    request.AddHeader("User-Agent", "second", true);
    std::string head;
    ASSERT_TRUE(request.BuildHead(head));
    // Host comes right after the request line, outside the ordering; the others follow by the
    // bytes of their names, A before C before U. On port 80 the Host line carries no port.
    EXPECT_EQ(head,
              "GET /mailproxy/mail.php HTTP/1.1\r\nHost: mail.kelo.example\r\nAccept: */*\r\nCOOKIE: a=1\r\n"
              "User-Agent: second\r\n\r\n");
    // SetPostData accepts the address and the failure only shows when the head is built. In a
    // transfer this becomes error -100.
    ASSERT_EQ(request.SetPostData("mail.kelo.example/", "x", 1), 1);
    EXPECT_FALSE(request.BuildHead(head)) << "the POST forms are not built";
}

TEST(NetCoreObjectTest, FactoryCallbackAndExceptions) {
    IHttpObj* object = HttpCreate();
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetName(), "a");
    EXPECT_EQ(object->IsReady(), 1);
    // Init has not been called, so there is no request to start. The text is compared in full,
    // because it is part of what a caller can see.
    try {
        object->StartTransfer();
        ADD_FAILURE() << "no request: an exception";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "void CHttpObj::StartTransfer() not alloc");
    }
    EXPECT_EQ(object->Reserved(), 1);
    EXPECT_EQ(object->AddParam("a", "b"), 1);
    // An object takes one callback at a time: null is refused, clearing when there is none gives
    // false, and a second callback is refused until the first has been cleared.
    Recorder first, second;
    EXPECT_FALSE(object->SetCallback(nullptr));
    EXPECT_FALSE(object->ClearCallback());
    EXPECT_TRUE(object->SetCallback(&first));
    EXPECT_FALSE(object->SetCallback(&second));
    EXPECT_TRUE(object->ClearCallback());
    EXPECT_TRUE(object->SetCallback(&second));
    HttpRelease(&object);
    EXPECT_EQ(object, nullptr);
    // The pointer is null by now, and releasing again must do nothing.
    HttpRelease(&object);
}

TEST(NetCoreObjectTest, TrickyErrorTexts) {
    // The leading spaces and the odd ending belong to the texts, so an edit that tidies them
    // breaks these checks.
    EXPECT_STREQ(ErrorText(104), " A required address was omitted from an operation on a socket.!");
    EXPECT_STREQ(ErrorText(114), " A socket operation encountered a dead network");
    EXPECT_STREQ(ErrorText(111),
                 " A request to send or receive data was disallowed because the socket is not connected and "
                 "(when sending on a datagram socket using a sendto call) no address was supplied");
    EXPECT_STREQ(ErrorText(-99), "parse Url error!");
    EXPECT_STREQ(ErrorText(-100), "Create Http Head Error!");
    // These include the neighbours of known codes, 117 after 116 and 201 after 200, so that a
    // range check that is off by one is noticed.
    for (int32_t other : {-1, 0, 117, 201, 1000}) EXPECT_STREQ(ErrorText(other), "unkown error!") << other;
}

// ---- the response head in pieces, without a socket ----

std::vector<std::string> Feed(const std::vector<std::string>& pieces) {
    // Recorder, request and response are declared before the socket and so outlive it, which
    // matters because the socket and the connected functions refer to them.
    CHttpRequestEx request;
    CHttpResponseEx response;
    Recorder recorder;
    response.m_onError.connect([&](int32_t code, const char* text) { recorder.OnError(code, text); });
    response.m_onHead.connect([&](const char* head, int length) { recorder.OnHead(head, length); });
    response.m_onStatus.connect([&](int32_t status) { recorder.OnStatus(status); });
    response.m_onContentLength.connect([&](int64_t length) { recorder.OnContentLength(length); });
    response.m_onCookie.connect([&](const char* cookie, int length) { recorder.OnCookie(cookie, length); });
    response.m_onData.connect([&](const char* data, int length) { recorder.OnData(data, length); });
    CHttpSocketEx socket(&request, &response);
    // The state is set by hand to the one after sending, so the socket takes the bytes as an
    // answer although it never connected.
    socket.SetState(kStateRequestSent);
    for (const std::string& piece : pieces)
        socket.OnResponseBytes(piece.data(), static_cast<int>(piece.size()));
    // No close is played here, so no completion is reported. The list ends with two lines of our
    // own: the body always, and the first head only when one was reported.
    std::vector<std::string> events = recorder.events;
    events.push_back("body " + recorder.body);
    if (!recorder.heads.empty()) events.push_back("head " + recorder.heads.front());
    return events;
}

TEST(NetCoreResponseTest, AHeadSplitAnywhereReadsAsInOnePiece) {
    // The cookie stands before the length in this head, yet the length is reported first: the
    // order of the reports is fixed and does not follow the order of the header lines.
    const std::string response = "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 4\r\n\r\nbody";
    const std::vector<std::string> whole = Feed({response});
    ASSERT_EQ(whole, (std::vector<std::string>{
                         "head", "status 200", "length 4", "cookie s=1", "data", "body body",
                         "head HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 4\r\n\r\n"}));
    // The cut falls at every place between two bytes, so it also lands inside a line end, inside
    // the blank line that closes the head, and inside the body.
    for (size_t at = 1; at < response.size(); ++at)
        EXPECT_EQ(Feed({response.substr(0, at), response.substr(at)}), whole) << "split at " << at;
    // The extreme case: each byte arrives alone. The four body bytes still make one data line,
    // since the recorder joins neighbouring pieces.
    std::vector<std::string> bytes;
    for (char c : response) bytes.emplace_back(1, c);
    EXPECT_EQ(Feed(bytes), whole);
}

TEST(NetCoreResponseTest, HeadsAndBodiesBeyondTheirCaps) {
    // The status line and the start of the header take 20 bytes, so this text is 20 bytes over the
    // cap. It must fail without waiting for the end of the head.
    std::string longHead = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadBytes, 'a');
    EXPECT_EQ(Feed({longHead}), (std::vector<std::string>{"error 200 parse http head fails", "body "}));
    // The cap also holds when the blank line comes in the same piece: a complete head that is too
    // long is not reported as a head.
    EXPECT_EQ(Feed({longHead + "\r\n\r\n"}),
              (std::vector<std::string>{"error 200 parse http head fails", "body "}));
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // Exactly the cap is still accepted; the single byte fed after it brings the error.
    std::string atCap(kMaxBodyBytes, 'b');
    std::vector<std::string> events = Feed({head, atCap});
    // The last two entries are the body and head lines that Feed adds, so the third from the end
    // is the last thing that the response itself reported.
    EXPECT_EQ(events[events.size() - 3], "data");
    std::vector<std::string> over = Feed({head, atCap, "c"});
    EXPECT_EQ(
        over[over.size() - 3],
        "error 110 An operation on a socket could not be performed because the system lacked sufficient "
        "buffer space or because a queue was full.");
}

// ---- transfers against a raw-socket server ----

TEST_F(NetCoreTest, RequestBytesAreExact) {
    // The peer plays its steps in order: it reads the head, answers and closes. The close is what
    // lets the client report its completion.
    RawHttpPeer peer({ReadHead(), Send("HTTP/1.1 204 No Content\r\n\r\n"), Close()});
    // A header with an empty value is still sent, as the name, a colon and a space.
    Start(peer.Address("/mailproxy/mail.php?a=1&b=%20"), {{"COOKIE", ""}});
    ASSERT_TRUE(WaitEnded());
    // On a port other than 80 the Host line names the port and has no space after its colon,
    // unlike the line on port 80. The %20 goes out as it was given.
    EXPECT_EQ(peer.Received(0),
              "GET /mailproxy/mail.php?a=1&b=%20 HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(peer.Port()) +
                  "\r\nAccept: */*\r\nCOOKIE: \r\n" + kUserAgent + "\r\n");
    // An answer without a length still reports one, as -1.
    EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"head", "status 204", "length -1", "complete"}));
}

TEST_F(NetCoreTest, Responses) {
    struct Case {
        const char* name;
        std::string response;
        std::vector<std::string> events;
        std::string body;
    };
    // A length counts only if it is a whole number that is not negative: "12x" and "-5" both give
    // -1, and of two lengths the first wins. Cookie values lose the spaces around them, and header
    // names match in any case. A bad status line is an error, but the bytes after the head are
    // still delivered and the close still completes the transfer.
    const Case cases[] = {
        {"404 with a two-word reason",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello",
         {"head", "status 404", "length 5", "data", "complete"},
         "hello"},
        {"two cookies in order",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Other: y\r\nSET-COOKIE:  b=2; path=/ \r\nContent-Length: "
         "0\r\n\r\n",
         {"head", "status 200", "length 0", "cookie a=1", "cookie b=2; path=/", "complete"},
         ""},
        {"no length: the body ends with the close",
         "HTTP/1.1 200 OK\r\n\r\nabc",
         {"head", "status 200", "length -1", "data", "complete"},
         "abc"},
        {"a length that is not a number",
         "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nab",
         {"head", "status 200", "length -1", "data", "complete"},
         "ab"},
        {"a negative length",
         "HTTP/1.1 200 OK\r\ncontent-length: -5\r\n\r\n",
         {"head", "status 200", "length -1", "complete"},
         ""},
        {"the first of two lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\nabc",
         {"head", "status 200", "length 3", "data", "complete"},
         "abc"},
        {"a status that is not a number",
         "HTTP/1.1 2x0 OK\r\n\r\n",
         {"head", "status -1", "length -1", "complete"},
         ""},
        {"bare line ends",
         "HTTP/1.0 200 OK\nContent-Length: 2\n\nok",
         {"head", "status 200", "length 2", "data", "complete"},
         "ok"},
        {"a status line without a space",
         "HTTP/1.1\r\nX: y\r\n\r\nrest",
         {"head", "error 200 parse http head fails", "data", "complete"},
         "rest"},
        {"closed in the middle of the head",
         "HTTP/1.1 200 OK\r\nX: y",
         {"error 200 parse http head fails", "complete"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is emptied in place, so its address stays the same. The old object is
        // released before the loop runs again and cannot add late reports to the new case.
        m_recorder = Recorder();
        HttpRelease(&m_object);
        RawHttpPeer peer({ReadHead(), Send(c.response), Close()});
        // The last expected event is the one waited for, so a new row must end with a report that
        // does not also come earlier in the transfer.
        Run(peer.Address("/r"), c.events.back());
        EXPECT_EQ(m_recorder.events, c.events);
        EXPECT_EQ(m_recorder.body, c.body);
    }
}

TEST_F(NetCoreTest, AHeadArrivingInTwoReadsIsParsed) {
    // The cut goes through the name of the length header, so the two parts only make sense when
    // they are joined.
    const std::string first = "HTTP/1.1 200 OK\r\nSet-Cookie: one=1\r\nContent-Le";
    RawHttpPeer peer({ReadHead(), Send(first), WaitRelease(), Send("ngth: 2\r\n\r\nok"), Close()});
    CHttpObj* object = Start(peer.Address("/split"));
    // The first piece is read, and kept, before the rest is even sent.
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return object->BufferedHeadBytes() == first.size(); }));
    // Even the complete cookie line is not reported yet: nothing goes out until the whole head is
    // there.
    EXPECT_TRUE(m_recorder.events.empty());
    peer.Release();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"head", "status 200", "length 2", "cookie one=1",
                                                           "data", "complete"}));
    EXPECT_EQ(m_recorder.body, "ok");
}

TEST_F(NetCoreTest, RefusedConnection) {
    // A bound socket that does not listen refuses, and keeps the port from anyone else meanwhile.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero in the address, so the system picks a free one, and getsockname then
    // tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string refused =
        "error 103 No connection could be made because the target machine actively refused it.";
    Run("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", refused);
    close(holder);
    // A refused connection gives the error alone, without a completion after it.
    EXPECT_EQ(m_recorder.events, std::vector<std::string>{refused});
    EXPECT_EQ(static_cast<CHttpObj*>(m_object)->GetState(), kStateFailed);
}

TEST_F(NetCoreTest, ConnectionEnds) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> events;
        int32_t state;
    };
    // A reset is an error and leaves the transfer failed. An orderly close is a completion, even
    // when no byte of an answer came; the state then stays where it was, at the request sent.
    const Case cases[] = {
        {"reset after the request",
         {ReadHead(), Reset()},
         {"error 115 An existing connection was forcibly closed by the remote host."},
         kStateFailed},
        {"reset in the body",
         {ReadHead(), Send("HTTP/1.1 200 OK\r\n\r\npart"), Reset()},
         {"head", "status 200", "length -1", "data",
          "error 115 An existing connection was forcibly closed by the remote host."},
         kStateFailed},
        {"closed without an answer", {ReadHead(), Close()}, {"complete"}, kStateRequestSent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_recorder = Recorder();
        HttpRelease(&m_object);
        RawHttpPeer peer(c.script);
        Run(peer.Address("/"), c.events.back());
        // A reset may overtake the body piece before it: only the end is certain.
        if (std::string(c.name) == "reset in the body")
            EXPECT_EQ(m_recorder.events.back(), c.events.back());
        else
            EXPECT_EQ(m_recorder.events, c.events);
        EXPECT_EQ(static_cast<CHttpObj*>(m_object)->GetState(), c.state);
    }
}

TEST_F(NetCoreTest, ServerClosingBeforeTheRequestWasSent) {
    // The peer ends its side without reading anything, so the client meets the close before its
    // request has gone out.
    RawHttpPeer peer({Shutdown()});
    CHttpObj* object = Start(peer.Address("/"));
    // The loop has not run yet: the server's end is there before the client could send.
    ASSERT_TRUE(peer.WaitEnded(0));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"error 199 can't connect to host"}));
    // This end has a state of its own, apart from kStateFailed, and the empty request below shows
    // that nothing was sent.
    EXPECT_EQ(object->GetState(), kStateClosedEarly);
    EXPECT_EQ(peer.Received(0), "");
}

// Each ends once its time-out has passed, and not much later.
TEST_F(NetCoreTest, TimeOutsEndTheTransferAndFreeTheSocket) {
    using namespace std::chrono_literals;
    // The time-out repeats the number in the settings text; change both together, because the
    // elapsed time is checked against it.
    struct Case {
        const char* name;
        const char* settings;
        std::chrono::milliseconds timeOut;
        std::vector<Step> script;
        std::vector<std::string> events;
    };
    const std::string timedOut = std::string("error 113 ") + ErrorText(113);
    // In the second case the two promised bytes have arrived and the transfer still waits: the
    // length does not end it, only a close or a time-out does. The last case sets the idle limit
    // to 60000 ms, so that only the 400 ms for the whole transfer can run out.
    const Case cases[] = {
        {"silent server", "NetCoreIdleTimeoutMs=300\n", 300ms, {ReadHead(), Silence()}, {timedOut}},
        {"a server that never closes",
         "NetCoreIdleTimeoutMs=300\n",
         300ms,
         {ReadHead(), Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), Silence()},
         {"head", "status 200", "length 2", "data", timedOut}},
        {"the whole transfer's limit",
         "NetCoreIdleTimeoutMs=60000\nNetCoreTimeoutMs=400\n",
         400ms,
         {ReadHead(), Send("HTTP/1.1 200 OK\r\n\r\n"), Silence()},
         {"head", "status 200", "length -1", timedOut}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseSettings(c.settings);
        m_recorder = Recorder();
        HttpRelease(&m_object);
        RawHttpPeer peer(c.script);
        // The watch starts before the transfer, so the measured time cannot be shorter than the
        // client's own wait.
        kelo::test::Stopwatch watch;
        Start(peer.Address("/"));
        const bool ended = WaitFor(timedOut, static_cast<int>(kelo::test::TimeOutLimit(c.timeOut).count()));
        EXPECT_TRUE(ended) << "no time-out";
        EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), c.timeOut));
        // Releasing the object closes its connection, so a transfer that missed its time-out does
        // not run on into the next case.
        if (!ended) {
            HttpRelease(&m_object);
            continue;
        }
        EXPECT_EQ(m_recorder.events, c.events);
        // The server sees the client go: the socket is not held.
        EXPECT_TRUE(peer.WaitEnded(0));
    }
}

TEST_F(NetCoreTest, ABodyBeyondTheClientsReplyCapEndsTheTransfer) {
    UseSettings("MaxReplyBytes=100\n");
    // One byte more than the cap that was just set, in an answer whose connection stays open, so
    // the client must end the transfer by itself.
    RawHttpPeer peer({ReadHead(), Send("HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'x')), Silence()});
    const std::string overCap = std::string("error 110 ") + ErrorText(110);
    Run(peer.Address("/"), overCap);
    // How much was delivered before the cap was met depends on how the reads fell, so only the
    // upper bound is certain.
    EXPECT_LE(m_recorder.body.size(), 100u);
    EXPECT_EQ(m_recorder.events.back(), overCap);
    EXPECT_TRUE(peer.WaitEnded(0));
}

TEST_F(NetCoreTest, AddressErrorsAndPostsAreReported) {
    // Start is not used here, because it expects the address to be accepted.
    m_object = HttpCreate();
    m_object->Init();
    m_object->SetCallback(&m_recorder);
    EXPECT_EQ(m_object->SetUrl("https://mail.kelo.example/"), -1);
    // The error is reported inside this call, before the loop has run at all.
    EXPECT_FALSE(m_object->StartTransfer());
    EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"error -99 parse Url error!"}));

    HttpRelease(&m_object);
    m_recorder = Recorder();
    // This time the address is good and the connection is made; the transfer fails when the head
    // is to be built. The peer, still reading, sees the client close.
    RawHttpPeer peer({ReadHead()});
    m_object = HttpCreate();
    m_object->Init();
    m_object->SetCallback(&m_recorder);
    EXPECT_EQ(m_object->SetPostData(peer.Address("/p").c_str(), "x", 1), 1);
    m_object->StartTransfer();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"error -100 Create Http Head Error!"}));
    EXPECT_TRUE(peer.WaitEnded(0));
}

TEST_F(NetCoreTest, ReleasingStopsTheCallbacksAndClosesTheConnection) {
    // The peer stays silent after the request, so the transfer is certainly still open when the
    // object is released.
    RawHttpPeer peer({ReadHead(), Silence()});
    Start(peer.Address("/"));
    // The request goes out from this thread's loop.
    ASSERT_TRUE(
        kelo::test::PumpUntil([&] { return peer.Received(0).find("\r\n\r\n") != std::string::npos; }));
    HttpRelease(&m_object);
    EXPECT_TRUE(peer.WaitEnded(0));
    // Anything still queued for the released object would be delivered here, so the check below
    // covers late reports as well.
    kelo::PumpPendingMessages();
    EXPECT_TRUE(m_recorder.events.empty());
}

// ---- the socket kit ----

class KitSocket : public kelo::CAsyncSocketEx {
public:
    // One entry per connect result, so a result delivered twice would show.
    std::vector<int> connects;

protected:
    void OnConnect(int error) override { connects.push_back(error); }
};

TEST_F(NetCoreTest, HostNamesAreLookedUpOffTheLoopThread) {
    RawHttpPeer peer({ReadHead()});
    KitSocket socket;
    ASSERT_TRUE(socket.Create());
    // Cleared first, so that the value checked below can only come from this Connect.
    errno = 0;
    EXPECT_FALSE(socket.Connect("localhost", peer.Port()));
    EXPECT_EQ(errno, EWOULDBLOCK);
    // The result does not come from inside the call, even for a local name; it arrives through the
    // loop, which has not run yet.
    EXPECT_TRUE(socket.connects.empty());
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return !socket.connects.empty(); }));
    EXPECT_EQ(socket.connects, std::vector<int>{0});
    EXPECT_TRUE(socket.IsConnected());
    EXPECT_FALSE(socket.Connect("localhost", peer.Port())) << "one connection per socket";
}

TEST_F(NetCoreTest, ANameThatDoesNotResolveIsReported) {
    // A resolver that is slow to say no meets the time-out.
    UseSettings("NetCoreIdleTimeoutMs=5000\n");
    // The .invalid domain is reserved and never resolves, and the name has the dot that the
    // address parser asks for.
    Start("http://no-such-host.invalid/");
    ASSERT_TRUE(WaitEnded());
    // Either the failed lookup or the time-out may come first, so the code is left open; only a
    // single error report is required.
    ASSERT_EQ(m_recorder.events.size(), 1u);
    EXPECT_EQ(m_recorder.events[0].rfind("error ", 0), 0u) << m_recorder.events[0];
}

}  // namespace
