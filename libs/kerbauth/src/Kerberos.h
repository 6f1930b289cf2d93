#pragma once
// The exported classes of the Kerberos library (MIT Kerberos 5). Every
// failure is raised as a KerberosException.
#include <krb5.h>

#include <cstdint>
#include <memory>
#include <string>

#include "libs/kerbauth/src/KerberosInterfaces.h"

class KERBAUTH_API KerberosException : public IKerberosException {
public:
    static constexpr int32_t kNoKrb5Error = -1;
    static constexpr size_t kMessageSize = 1024;

    // Code -1; the message is the text (empty for null).
    explicit KerberosException(const char* text);
    // Code -1; the message is `format` with its "%s" filled by `argument`.
    KerberosException(const char* format, const char* argument);
    // The message is the com_err text of `code` and a blank (nothing for
    // code 0), then the text or the filled format.
    KerberosException(int32_t code, const char* text);
    KerberosException(int32_t code, const char* format, const char* argument);
    KerberosException(const KerberosException& other);
    KerberosException& operator=(const KerberosException& other);
    ~KerberosException() override;

    const char* Message() const override;
    // The raw code (krb5 error), or -1.
    int32_t Krb5_ErrorCode() const;
    // -1, or the raw code less the krb5 error table's base: the protocol
    // error number (24 for a failed pre-authentication).
    int32_t ErrorCode() const;
    void setErrorCode(int32_t code);

private:
    void getErrorMessage(int32_t code);
    void append(const char* text);
    void appendFormatted(const char* format, const char* argument);

    int32_t code_ = kNoKrb5Error;
    char message_[kMessageSize] = {};
};

class KERBAUTH_API KerberosMessage : public IKerberosMessage {
public:
    KerberosMessage();
    KerberosMessage(const unsigned char* data, uint32_t length);
    KerberosMessage(const KerberosMessage& other);
    explicit KerberosMessage(const IKerberosMessage& other);
    KerberosMessage& operator=(const KerberosMessage& other);
    KerberosMessage& operator=(const IKerberosMessage& other);
    ~KerberosMessage() override;

    void Setup(const unsigned char* data, uint32_t length) override;
    const unsigned char* Data() const override;
    uint32_t Length() const override;

private:
    void setData(const unsigned char* data, uint32_t length);

    std::unique_ptr<unsigned char[]> data_;
    uint32_t length_ = 0;
};

class KERBAUTH_API KerberosCallerInfo : public IKerberosCallerInfo {
public:
    KerberosCallerInfo();
    explicit KerberosCallerInfo(const char* name);
    KerberosCallerInfo(const KerberosCallerInfo& other);
    explicit KerberosCallerInfo(const IKerberosCallerInfo& other);
    KerberosCallerInfo& operator=(const KerberosCallerInfo& other);
    KerberosCallerInfo& operator=(const IKerberosCallerInfo& other);
    ~KerberosCallerInfo() override;

    const char* Username() const override;
    const char* Realm() const override;
    const char* UsernameAtRealm() const override;
    void Reset(const char* name) override;

private:
    void copyAttributes(const IKerberosCallerInfo& other);

    std::string usernameAtRealm_;
    std::string username_;
    std::string realm_;
};

// Holds the authentication context of one service request from
// KerberosClient::createServiceRequest until
// KerberosClient::freeKerberosAuthContext.
class KERBAUTH_API KerberosAuthContext {
public:
    KerberosAuthContext();
    KerberosAuthContext(const KerberosAuthContext&) = delete;
    KerberosAuthContext& operator=(const KerberosAuthContext&) = delete;
    // Raises when a context is still held (unless an exception is already
    // on its way, when the context is left behind instead).
    virtual ~KerberosAuthContext() noexcept(false);

    krb5_auth_context* getAuthContext();
    // Releases the held context with `context`.
    void free(krb5_context& context);

private:
    krb5_auth_context handle_ = nullptr;
};

// The client side: keeps the user's ticket-granting ticket in the product
// credential cache (cache_name) and builds AP-REQ messages for a service.
class KERBAUTH_API KerberosClient {
public:
    static constexpr size_t kCacheNameSize = 260;
    // The product credential cache of every client of the process; each
    // constructor sets it. A cache file that is a link or belongs to another
    // user is not used (raised as KRB5_FCC_PERM "while getting ccache").
    static char cache_name[kCacheNameSize];

    // Product cache "FILE:/tmp/quorvelkrb5_qab_<uid>".
    explicit KerberosClient(const char* serviceName);
    // Product cache "FILE:/tmp/quorvelkrb5_cc_<uid>"; the character has no
    // effect.
    KerberosClient(const char* serviceName, char fileCache);
    KerberosClient(const KerberosClient&) = delete;
    KerberosClient& operator=(const KerberosClient&) = delete;
    virtual ~KerberosClient();

    void init();
    // True when the product cache holds a valid initial ticket or one was
    // copied there from the user's other caches. The realm has no effect.
    bool tryAuthenticate(const char* realm);
    // Gets a TGT with the password into the product cache; false when the
    // KDC refuses the user or the password.
    bool authenticate(const char* user, const char* password);
    // The AP-REQ (mutual authentication required) for the service on `host`.
    KerberosMessage createServiceRequest(const char* host, KerberosAuthContext& authContext);
    // Verifies the server's AP-REP.
    void checkServiceReply(KerberosMessage& reply, KerberosAuthContext& authContext);
    void freeKerberosAuthContext(KerberosAuthContext& authContext);
    // Drops the tickets of the product cache, keeping its principal.
    void clearCache();

    // 0 when now lies within the ticket's times (both ends inclusive), else
    // KRB5KRB_AP_ERR_TKT_NYV or KRB5KRB_AP_ERR_TKT_EXPIRED.
    static int validate_times(krb5_context context, krb5_ticket_times* times);

private:
    bool copyFirstCredFromOtherCaches(const char* realm);
    void requireContext(const char* operation) const;

    std::string serviceName_;
    krb5_context context_ = nullptr;
};
