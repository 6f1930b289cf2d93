/*
 * Obtains a user's Kerberos tickets, keeps them in one cache per user and exchanges authentication
 * messages with a service. init must come first; then tryAuthenticate reuses or copies an existing
 * ticket, or authenticate gets a new one with a password. createServiceRequest builds the request
 * from that cache, and checkServiceReply verifies the answer with the same KerberosAuthContext.
 * The cache name is static, so it is shared by all client objects and set by the constructor that
 * ran last.
 */
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libs/kerbauth/src/Kerberos.h"
#include "libs/kerbauth/src/KerberosCacheScanner.h"

char KerberosClient::cache_name[KerberosClient::kCacheNameSize] = {};

namespace {

// Bounds createServiceRequest to 11 attempts: one with the cache as it is and up to 10 with
// tickets from other caches.
constexpr size_t kMaxRetryTickets = 10;
constexpr size_t kMaxHostNameLength = 511;

// Per-user cache files: users of one machine never share a cache.
void setCacheName(const char* format) {
    // The format needs exactly one %u, which takes the real user id: for user 1000 the name ends
    // in "_1000". snprintf cuts a name that does not fit the buffer.
    std::snprintf(KerberosClient::cache_name, KerberosClient::kCacheNameSize, format,
                  static_cast<unsigned>(::getuid()));
}

struct CacheCloser {
    krb5_context context;
    krb5_ccache cache = nullptr;
    ~CacheCloser() {
        if (cache) krb5_cc_close(context, cache);
    }
};

// A cache file in a shared folder may have been placed there by another
// user: only a regular file of our own (or none yet) is used.
bool productCacheTrusted() {
    const std::string name = KerberosClient::cache_name;
    // Only names of type FILE refer to a path that can be examined; other cache types pass without
    // a test.
    if (name.rfind("FILE:", 0) != 0) return true;
    struct stat st {};
    // Skips the 5 characters of "FILE:". lstat looks at a symbolic link itself, not at its target,
    // so a link fails the test for a regular file. A file that does not exist yet is accepted
    // because krb5 creates it.
    if (::lstat(name.c_str() + 5, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The official name of a host (gethostbyname), or false when it has none.
bool officialHostName(const char* host, std::string& out) {
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    std::vector<char> buffer(4096);
    for (;;) {
        const int rc = ::gethostbyname_r(host, &entry, buffer.data(), buffer.size(), &result, &error);
        // The buffer doubles from 4096 bytes while the answer does not fit, at most 8 times up to
        // 1 MiB; after that the lookup counts as failed.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A host that is not found can come back with rc 0 and a null result, so both are tested.
        if (rc != 0 || !result || !result->h_name) return false;
        // h_name points into the local buffer and must be copied before the return.
        out = result->h_name;
        return true;
    }
}

}  // namespace

KerberosClient::KerberosClient(const char* serviceName) : serviceName_(serviceName ? serviceName : "") {
    setCacheName("FILE:/tmp/quorvelkrb5_qab_%u");
}

// The unnamed char carries no value; it only selects this overload and with it the other cache
// file.
KerberosClient::KerberosClient(const char* serviceName, char) : serviceName_(serviceName ? serviceName : "") {
    setCacheName("FILE:/tmp/quorvelkrb5_cc_%u");
}

KerberosClient::~KerberosClient() {
    if (context_) krb5_free_context(context_);
}

void KerberosClient::requireContext(const char* operation) const {
    if (context_) return;
    const std::string text =
        std::string("KerberosClient.init() must be called before KerberosClient.") + operation + "()!";
    throw KerberosException(text.c_str());
}

// Repeated calls keep the existing context. After a failure the pointer is null again, so init can
// be called once more.
void KerberosClient::init() {
    if (context_) return;
    if (krb5_error_code ret = krb5_init_context(&context_)) {
        context_ = nullptr;
        throw KerberosException(ret, "while initializing krb5");
    }
}

// Returns 0 for a ticket usable now, else a krb5 error code. With start 1000 and end 2000, a clock
// of 999 gives "not yet valid", 2000 still gives 0 and 2001 gives "expired".
// KerberosCacheScanner::takeTicket applies the same limits, so change both together.
int KerberosClient::validate_times(krb5_context context, krb5_ticket_times* times) {
    krb5_timestamp now = 0;
    if (krb5_error_code ret = krb5_timeofday(context, &now)) return ret;
    const krb5_timestamp start = times->starttime ? times->starttime : times->authtime;
    // Signed 32-bit differences, as the protocol's times wrap.
    if (static_cast<int32_t>(static_cast<uint32_t>(start) - static_cast<uint32_t>(now)) > 0)
        return KRB5KRB_AP_ERR_TKT_NYV;
    if (static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(times->endtime)) > 0)
        return KRB5KRB_AP_ERR_TKT_EXPIRED;
    return 0;
}

// Gives true when the product cache holds a valid initial ticket or one could be copied from
// another cache. The first initial ticket found decides: if it has expired, later records are not
// examined.
bool KerberosClient::tryAuthenticate(const char* realm) {
    requireContext("tryAuthenticate");
    bool valid = false;
    {
        CacheCloser cache{context_};
        if (krb5_error_code ret = krb5_cc_resolve(context_, cache_name, &cache.cache)) {
            cache.cache = nullptr;
            throw KerberosException(ret, "while getting ccache");
        }
        krb5_principal principal = nullptr;
        // The file test comes first, so a cache that fails it is not read. The principal only
        // shows that the cache has been initialized and is freed at once.
        if (!productCacheTrusted() || krb5_cc_get_principal(context_, cache.cache, &principal) != 0)
            return copyFirstCredFromOtherCaches(realm);
        krb5_free_principal(context_, principal);

        if (krb5_error_code ret = krb5_cc_set_flags(context_, cache.cache, KRB5_TC_NOTICKET))
            throw KerberosException(ret, "while setting KRB5_TC_NOTICKET flag");
        krb5_cc_cursor cursor = nullptr;
        if (krb5_error_code ret = krb5_cc_start_seq_get(context_, cache.cache, &cursor))
            throw KerberosException(ret, "while initiating the cred sequence of ccache");
        krb5_creds creds{};
        bool found = false;
        // Each successful round fills creds with newly allocated contents, so they are freed
        // before the next round and before leaving the loop.
        while (krb5_cc_next_cred(context_, cache.cache, &cursor, &creds) == 0) {
            if (creds.ticket_flags & TKT_FLG_INITIAL) {
                found = true;
                valid = validate_times(context_, &creds.times) == 0;
                krb5_free_cred_contents(context_, &creds);
                break;
            }
            krb5_free_cred_contents(context_, &creds);
        }
        krb5_cc_end_seq_get(context_, cache.cache, &cursor);
        krb5_cc_set_flags(context_, cache.cache, 0);
        if (!found) valid = false;
    }
    return valid || copyFirstCredFromOtherCaches(realm);
}

// A maximum of 1 ends the search at the default cache if it yields a ticket. The times were
// already checked by takeTicket, so the ticket is stored without another test.
bool KerberosClient::copyFirstCredFromOtherCaches(const char*) {
    KerberosCacheScanner scanner(context_, cache_name);
    KerberosTicket tickets[1];
    if (scanner.findTickets(tickets, 1) == 0) return false;
    scanner.storeTicket(tickets[0]);
    return true;
}

// Returns false when the KDC refuses the name or password and throws on other failures, such as an
// unreachable KDC, so callers can ask again only where that helps.
bool KerberosClient::authenticate(const char* user, const char* password) {
    requireContext("authenticate");
    krb5_principal principal = nullptr;
    if (krb5_error_code ret = krb5_parse_name(context_, user ? user : "", &principal))
        throw KerberosException(ret, "when parsing name %s", user ? user : "");
    struct PrincipalFree {
        krb5_context context;
        krb5_principal principal;
        ~PrincipalFree() { krb5_free_principal(context, principal); }
    } principalFree{context_, principal};

    krb5_creds creds{};
    // Without a prompter the library cannot ask the user for anything; the null service name
    // requests a ticket-granting ticket.
    const krb5_error_code ret = krb5_get_init_creds_password(context_, &creds, principal, password, nullptr,
                                                             nullptr, 0, nullptr, nullptr);
    if (ret) {
        krb5_free_cred_contents(context_, &creds);
        switch (ret) {
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
        case KRB5KDC_ERR_CLIENT_REVOKED:
        case KRB5KDC_ERR_KEY_EXP:
        case KRB5KDC_ERR_PREAUTH_FAILED:
        // A wrong password can also show up as this code, when the KDC's answer does not decrypt
        // with the key derived from it.
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
            return false;
        default:
            throw KerberosException(ret, "while getting initial credentials (TGT)");
        }
    }
    // Declared only after success, as the failure branch above has already freed the contents.
    struct CredsFree {
        krb5_context context;
        krb5_creds* creds;
        ~CredsFree() { krb5_free_cred_contents(context, creds); }
    } credsFree{context_, &creds};

    CacheCloser cache{context_};
    if (krb5_error_code r = krb5_cc_resolve(context_, cache_name, &cache.cache)) {
        cache.cache = nullptr;
        throw KerberosException(r, "while getting ccache");
    }
    // Runs only once the password has been accepted, so a refused login leaves the earlier tickets
    // in place. It empties the cache and must precede the store.
    if (krb5_error_code r = krb5_cc_initialize(context_, cache.cache, principal))
        throw KerberosException(r, "when initializing cache");
    if (krb5_error_code r = krb5_cc_store_cred(context_, cache.cache, &creds))
        throw KerberosException(r, "while storing credentials");
    return true;
}

KerberosMessage KerberosClient::createServiceRequest(const char* host, KerberosAuthContext& authContext) {
    requireContext("createServiceRequest");
    const char* spelled = host ? host : "";
    std::string canonical;
    if (!officialHostName(spelled, canonical)) {
        KerberosException error("Unknown service hostname: %s", spelled);
        error.setErrorCode(KRB5_EAI_NONAME);
        throw error;
    }
    // The name is cut to 511 characters and lowered for ASCII letters only, independent of the
    // locale: "Host1.Example.COM" becomes "host1.example.com". Principal names are case sensitive,
    // so the spelling matters to the KDC.
    if (canonical.size() > kMaxHostNameLength) canonical.resize(kMaxHostNameLength);
    for (char& c : canonical)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    // Lives outside the loop because later rounds take their tickets from the same search.
    KerberosTicket tickets[kMaxRetryTickets];
    bool searched = false;
    size_t found = 0;
    size_t used = 0;
    // Points to the handle inside authContext, so the state set up here is there for
    // checkServiceReply.
    krb5_auth_context* auth = authContext.getAuthContext();
    for (;;) {
        authContext.free(context_);  // a context left from an earlier request
        if (krb5_error_code ret = krb5_auth_con_init(context_, auth)) {
            *auth = nullptr;
            throw KerberosException(ret, "while initializing authorization context");
        }
        krb5_ccache cache = nullptr;
        // Tested again in each round; a refused file is reported as a permission error without
        // being opened.
        krb5_error_code resolved = productCacheTrusted() ? 0 : KRB5_FCC_PERM;
        if (!resolved) resolved = krb5_cc_resolve(context_, cache_name, &cache);
        if (resolved) {
            authContext.free(context_);
            throw KerberosException(resolved, "while getting ccache");
        }
        // The host as the caller spelled it, not the official name, is the data covered by the
        // request's checksum.
        krb5_data input{};
        input.length = static_cast<unsigned int>(std::strlen(spelled));
        input.data = const_cast<char*>(spelled);
        krb5_data out{};
        // Mutual authentication obliges the service to answer with the message that
        // checkServiceReply verifies.
        const krb5_error_code ret = krb5_mk_req(context_, auth, AP_OPTS_MUTUAL_REQUIRED,
                                                const_cast<char*>(serviceName_.c_str()),
                                                const_cast<char*>(canonical.c_str()), &input, cache, &out);
        krb5_cc_close(context_, cache);
        if (ret == 0) {
            KerberosMessage message(reinterpret_cast<const unsigned char*>(out.data), out.length);
            krb5_free_data_contents(context_, &out);
            return message;
        }
        authContext.free(context_);
        // For these two errors a ticket from another cache may help; any other error is thrown at
        // once.
        if (ret == KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN || ret == KRB5KRB_AP_ERR_TKT_EXPIRED) {
            KerberosCacheScanner scanner(context_, cache_name);
            // Searches once and then uses up the list. With 3 tickets found there are up to 3
            // retries, and the fourth failure throws. A ticket that works stays in the product
            // cache for later requests.
            if (!searched) {
                found = scanner.findTickets(tickets, kMaxRetryTickets);
                searched = true;
            }
            if (used < found) {
                scanner.storeTicket(tickets[used++]);
                continue;
            }
        }
        throw KerberosException(ret, "while preparing service request (AP_REQ)");
    }
}

void KerberosClient::checkServiceReply(KerberosMessage& reply, KerberosAuthContext& authContext) {
    requireContext("checkServiceReply");
    krb5_data packet{};
    packet.length = reply.Length();
    packet.data = reinterpret_cast<char*>(const_cast<unsigned char*>(reply.Data()));
    if (!packet.data) packet.length = 0;
    // Without a preceding createServiceRequest there is no session state to check against.
    if (!*authContext.getAuthContext()) throw KerberosException(EINVAL, "while checking reply");
    krb5_ap_rep_enc_part* decoded = nullptr;
    // Decrypts the reply with the session key and compares it with the times sent in the request.
    // Success alone proves the service's identity, so the decoded part is just freed.
    if (krb5_error_code ret = krb5_rd_rep(context_, *authContext.getAuthContext(), &packet, &decoded))
        throw KerberosException(ret, "while checking reply");
    krb5_free_ap_rep_enc_part(context_, decoded);
}

void KerberosClient::freeKerberosAuthContext(KerberosAuthContext& authContext) {
    requireContext("freeKerberosAuthContext");
    authContext.free(context_);
}

// Empties the cache but keeps its file and principal. A later tryAuthenticate then finds no
// initial ticket and turns to the other caches.
void KerberosClient::clearCache() {
    requireContext("clearCache");
    CacheCloser cache{context_};
    if (krb5_error_code ret = krb5_cc_resolve(context_, cache_name, &cache.cache)) {
        cache.cache = nullptr;
        throw KerberosException(ret, "while getting ccache");
    }
    krb5_principal principal = nullptr;
    // A cache without a readable principal was never initialized or does not exist, so there is
    // nothing to clear.
    if (krb5_cc_get_principal(context_, cache.cache, &principal) != 0) return;
    const krb5_error_code ret = krb5_cc_initialize(context_, cache.cache, principal);
    // Freed before the result is tested, so the throw does not leak it.
    krb5_free_principal(context_, principal);
    if (ret) throw KerberosException(ret, "initializing ccache");
}
