/*
 * Verifies the Kerberos requests of clients with keys from a keytab and produces the replies that
 * prove the service to them. setup stores the names and creates the mutex, init opens the context
 * and keytab, and checkClientRequest then handles one request per call. Context and keytab are
 * shared by all calls, so init and checkClientRequest hold the mutex while they work with them.
 */
#include "libs/kerbauth/src/KerberosServer.h"

#include <new>
#include <system_error>

#include "libs/kerbauth/src/Kerberos.h"

KerberosMutexLocker::KerberosMutexLocker(std::mutex* mutex) : mutex_(mutex) {
    // The mutex is null until setup has run, so calling init before setup ends here.
    if (!mutex_) throw KerberosException("Failed to lock Mutex");
    try {
        mutex_->lock();
    } catch (const std::system_error&) {
        // A constructor that throws gets no destructor call, so a mutex that was not locked is not
        // unlocked either.
        throw KerberosException("Failed to lock Mutex");
    }
}

KerberosMutexLocker::~KerberosMutexLocker() { mutex_->unlock(); }

KerberosServer::KerberosServer() = default;

// The keytab is closed first because closing it needs the context. The mutex is not taken, so no
// check may still be running.
KerberosServer::~KerberosServer() {
    if (context_) {
        if (keytab_) krb5_kt_close(context_, keytab_);
        krb5_free_context(context_);
    }
}

void KerberosServer::setup(const char* serviceName, const char* keytabFile) {
    serviceName_ = serviceName ? serviceName : "";
    keytabFile_ = keytabFile ? keytabFile : "";
    // A repeated setup keeps the mutex, since another thread may be holding it.
    if (!mutex_) mutex_ = std::make_unique<std::mutex>();
}

void KerberosServer::init() {
    KerberosMutexLocker lock(mutex_.get());
    if (context_) {
        // A second init starts afresh.
        if (keytab_) krb5_kt_close(context_, keytab_);
        keytab_ = nullptr;
        krb5_free_context(context_);
        context_ = nullptr;
    }
    if (krb5_error_code ret = krb5_init_context(&context_)) {
        context_ = nullptr;
        throw KerberosException(ret, "while initializing krb5");
    }
    // Resolving only interprets the name; a missing or unreadable keytab file shows up later, in
    // checkClientRequest.
    if (krb5_error_code ret = krb5_kt_resolve(context_, keytabFile_.c_str(), &keytab_)) {
        keytab_ = nullptr;
        throw KerberosException(ret, "while resolving keytab file %s", keytabFile_.c_str());
    }
}

namespace {

// Releases what one check holds on every way out.
struct CheckState {
    krb5_context context;
    krb5_auth_context auth = nullptr;
    krb5_principal server = nullptr;
    krb5_ticket* ticket = nullptr;
    char* clientName = nullptr;
    krb5_data reply = {};

    // Null marks what is not held, so a failed step or an early release must null its pointer or
    // it would be freed again here.
    ~CheckState() {
        if (reply.data) krb5_free_data_contents(context, &reply);
        if (clientName) krb5_free_unparsed_name(context, clientName);
        if (ticket) krb5_free_ticket(context, ticket);
        if (server) krb5_free_principal(context, server);
        if (auth) krb5_auth_con_free(context, auth);
    }
};

}  // namespace

void KerberosServer::checkClientRequest(IKerberosMessage& request, IKerberosMessage& reply,
                                        IKerberosCallerInfo& caller) {
    if (!context_)
        throw KerberosException("KerberosServer.init() must be called before KerberosServer.checkClientRequest()!");
    KerberosMutexLocker lock(mutex_.get());
    // Declared after the lock and therefore destroyed before it, so the releases still run under
    // the mutex.
    CheckState s{context_};

    if (krb5_error_code ret = krb5_auth_con_init(context_, &s.auth)) {
        s.auth = nullptr;
        throw KerberosException(ret, "while initializing authorization context");
    }
    krb5_data packet = {};
    packet.length = request.Length();
    packet.data = reinterpret_cast<char*>(const_cast<unsigned char*>(request.Data()));
    if (!packet.data) packet.length = 0;

    // The null host stands for the local machine, so clients must ask for a ticket for this
    // machine's name.
    if (krb5_error_code ret =
            krb5_sname_to_principal(context_, nullptr, serviceName_.c_str(), KRB5_NT_SRV_HST, &s.server)) {
        s.server = nullptr;
        throw KerberosException(ret, "while generating service name for %s", serviceName_.c_str());
    }
    // Decrypts the ticket with the service's key from the keytab and leaves the session key in
    // s.auth, which krb5_mk_rep needs below.
    krb5_error_code ret = krb5_rd_req(context_, &s.auth, &packet, s.server, keytab_, nullptr, &s.ticket);
    krb5_free_principal(context_, s.server);
    s.server = nullptr;
    if (ret) {
        s.ticket = nullptr;
        throw KerberosException(ret, "while authenticating client request (using keytab-file '%s')",
                                keytabFile_.c_str());
    }
    if ((ret = krb5_unparse_name(context_, s.ticket->enc_part2->client, &s.clientName))) {
        s.clientName = nullptr;
        throw KerberosException(ret, "while unparsing client name");
    }
    // Filled before the reply exists: if building the reply throws, caller already names the
    // client, so use it only after a normal return.
    caller.Reset(s.clientName);

    if ((ret = krb5_mk_rep(context_, s.auth, &s.reply))) {
        s.reply = {};
        throw KerberosException(ret, "while constructing reply message");
    }
    // Setup takes a copy, as the krb5 buffer is freed when s goes out of scope.
    reply.Setup(reinterpret_cast<const unsigned char*>(s.reply.data), s.reply.length);

    // Freed here rather than in the destructor so that an error can be reported; the pointer is
    // nulled before the throw to prevent a second free.
    ret = krb5_auth_con_free(context_, s.auth);
    s.auth = nullptr;
    if (ret) throw KerberosException(ret, "while freeing authorization context");
}

extern "C" IKerberosServer* KerberosServerFactory() { return new (std::nothrow) KerberosServer(); }
