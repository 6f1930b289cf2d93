#pragma once
// The abstract interfaces of the Kerberos library and its factories. Objects
// from a factory are released through their virtual destructor.
#include <cstdint>

#define KERBAUTH_API __attribute__((visibility("default")))

class KERBAUTH_API IKerberosException {
public:
    virtual ~IKerberosException() = default;
    virtual const char* Message() const = 0;
};

class KERBAUTH_API IKerberosMessage {
public:
    virtual ~IKerberosMessage() = default;
    // Holds a copy of the given bytes in place of the held ones.
    virtual void Setup(const unsigned char* data, uint32_t length) = 0;
    // The bytes; null when empty.
    virtual const unsigned char* Data() const = 0;
    virtual uint32_t Length() const = 0;
};

class KERBAUTH_API IKerberosCallerInfo {
public:
    virtual ~IKerberosCallerInfo() = default;
    virtual const char* Username() const = 0;
    virtual const char* Realm() const = 0;
    virtual const char* UsernameAtRealm() const = 0;
    // Takes a name "user@realm" (null: three empty texts).
    virtual void Reset(const char* name) = 0;
};

// Verifies clients' AP-REQ messages with the keys of a keytab file.
class KERBAUTH_API IKerberosServer {
public:
    virtual ~IKerberosServer() = default;
    // Keeps the service name and the keytab file name; creates the lock.
    virtual void setup(const char* serviceName, const char* keytabFile) = 0;
    // Opens the krb5 context and the keytab.
    virtual void init() = 0;
    // Verifies `request`, names the client in `caller` and gives the AP-REP
    // in `reply`.
    virtual void checkClientRequest(IKerberosMessage& request, IKerberosMessage& reply,
                                    IKerberosCallerInfo& caller) = 0;
};

extern "C" {
// New objects, or null when memory is exhausted.
KERBAUTH_API IKerberosCallerInfo* KerberosCallerInfoFactory();
KERBAUTH_API IKerberosMessage* KerberosMessageFactory();
KERBAUTH_API IKerberosServer* KerberosServerFactory();
}
