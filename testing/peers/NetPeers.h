#pragma once
// Printer-side peers on 127.0.0.1 for the output tests: a throw-away CA with a
// server certificate, openssl s_server as a TLS sink, and ippeveprinter as an
// IPP printer (plain or TLS on the same port). Each lives in a temporary
// folder of its own and is stopped by the process id it was started with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/peers/Peers.h"

namespace quorvel::testing::peers {

// Runs a program (argv[0] from PATH) and waits for it; its output goes to
// `log`. True when it exited with 0.
bool runProgram(const std::vector<std::string>& argv, const fs::path& log);

// A CA and a server certificate (EC P-256) signed by it, as PEM files.
struct TestCertificates {
    fs::path caCert;
    fs::path caKey;
    fs::path serverCert;
    fs::path serverKey;
};

// Makes the CA and a server certificate whose subjectAltName lists `names`
// ("DNS:localhost", "IP:127.0.0.1", ...); the subject's CN is `commonName`.
bool makeTestCertificates(const fs::path& dir, const std::vector<std::string>& names, TestCertificates& out,
                          const std::string& commonName = "quorvel test printer");

// openssl s_server accepting one TLS connection; what the client sends is
// written to received().
class TlsServer {
public:
    TlsServer() = default;
    ~TlsServer();
    // `extra` adds s_server options (e.g. "-tls1_3").
    bool start(const TestCertificates& certs, const std::vector<std::string>& extra = {});
    void stop();
    uint16_t port() const { return port_; }
    const fs::path& dir() const { return dir_; }
    std::string received() const;
    bool waitForBytes(uint64_t bytes, std::chrono::milliseconds timeout) const;

private:
    PeerProcess process_;
    fs::path dir_;
    uint16_t port_ = 0;
};

// ippeveprinter on a private D-Bus; every job's document is saved as a file.
class IppPrinter {
public:
    IppPrinter() = default;
    ~IppPrinter();
    // With certificates, the printer speaks TLS on the same port (its key
    // folder gets them as localhost.crt/.key).
    bool start(const TestCertificates* certs = nullptr);
    void stop();
    uint16_t port() const { return port_; }
    const fs::path& dir() const { return dir_; }
    // "ipp://127.0.0.1:PORT/ipp/print"
    std::string uri() const;
    // Waits until `count` documents were saved; returns their bytes in order.
    std::vector<std::string> waitForDocuments(size_t count, std::chrono::milliseconds timeout) const;
    std::string log() const;

private:
    PeerProcess dbus_;
    PeerProcess process_;
    fs::path dir_;
    uint16_t port_ = 0;
};

}  // namespace quorvel::testing::peers
