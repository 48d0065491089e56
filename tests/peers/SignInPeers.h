#pragma once
// The two services of a sign-in, played by tests/peers/webservice.py in one process: the web service
// over HTTP and the single-sign-on service over HTTPS, with a certificate from a test CA made here
// with the openssl program. Header-only; needs KELO_SOURCE_DIR.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/peers/WebServiceProcess.h"

namespace signintest {

namespace fs = std::filesystem;

// A CA of its own in `folder` (ca.pem) and a server certificate for 127.0.0.1 that it signed
// (cert.pem, key.pem). false when the openssl program failed.
inline bool MakeTestCa(const fs::path& folder) {
    fs::create_directories(folder);
    auto q = [&](const char* name) { return "'" + (folder / name).string() + "'"; };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(folder / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    std::string cmd = "openssl req -x509" + ec + " -days 2 -subj '/CN=Kelo Test CA' -keyout " + q("ca.key") +
                      " -out " + q("ca.pem") + " && openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " +
                      q("key.pem") + " -out " + q("req.csr") + " && openssl x509 -req -in " + q("req.csr") +
                      " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
                      " -CAcreateserial -days 2 -extfile " + q("ext.cnf") + " -out " + q("cert.pem");
    cmd = "(" + cmd + ") >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The peer process; its state folder is `state` (state.json may be written before starting).
class SignInPeers {
public:
    SignInPeers(const fs::path& state, const fs::path& caFolder)
        : m_state((fs::create_directories(state), state)),
          m_process({"--port", "0", "--state", state.string(), "--sso-port", "0", "--sso-cert",
                     (caFolder / "cert.pem").string(), "--sso-key", (caFolder / "key.pem").string()},
                    2),
          m_webPort(m_process.Port(0)),
          m_ssoPort(m_process.Port(1)) {}
    SignInPeers(const SignInPeers&) = delete;
    SignInPeers& operator=(const SignInPeers&) = delete;

    bool ok() const { return m_webPort > 0 && m_ssoPort > 0; }
    int webPort() const { return m_webPort; }
    int ssoPort() const { return m_ssoPort; }
    // The values of the settings WebServiceSite and SsoService.
    std::string Site() const { return "127.0.0.1:" + std::to_string(m_webPort); }
    std::string Sso() const { return "127.0.0.1:" + std::to_string(m_ssoPort); }
    std::string SsoPage() const { return "https://" + Sso() + "/sso/login.php"; }
    std::string ManagerPage() const { return "http://" + Site() + "/manager/manager.php"; }
    std::vector<std::string> RequestLog() const {
        std::vector<std::string> lines;
        std::ifstream in(m_state / "requests.log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    fs::path m_state;
    peertest::WebServiceProcess m_process;
    int m_webPort = 0;
    int m_ssoPort = 0;
};

}  // namespace signintest
