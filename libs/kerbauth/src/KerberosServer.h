#pragma once
// The keytab-based verifier of client requests, reached through
// KerberosServerFactory and IKerberosServer only.
#include <krb5.h>

#include <memory>
#include <mutex>
#include <string>

#include "libs/kerbauth/src/KerberosInterfaces.h"

// Holds a server's lock for the length of one operation.
class KerberosMutexLocker {
public:
    // Raises "Failed to lock Mutex" when there is no lock or it cannot be taken.
    explicit KerberosMutexLocker(std::mutex* mutex);
    KerberosMutexLocker(const KerberosMutexLocker&) = delete;
    KerberosMutexLocker& operator=(const KerberosMutexLocker&) = delete;
    virtual ~KerberosMutexLocker();

private:
    std::mutex* mutex_;
};

class KerberosServer : public IKerberosServer {
public:
    KerberosServer();
    KerberosServer(const KerberosServer&) = delete;
    KerberosServer& operator=(const KerberosServer&) = delete;
    ~KerberosServer() override;

    void setup(const char* serviceName, const char* keytabFile) override;
    void init() override;
    void checkClientRequest(IKerberosMessage& request, IKerberosMessage& reply, IKerberosCallerInfo& caller) override;

private:
    std::string keytabFile_;
    std::string serviceName_;
    krb5_context context_ = nullptr;
    krb5_keytab keytab_ = nullptr;
    std::unique_ptr<std::mutex> mutex_;
};
