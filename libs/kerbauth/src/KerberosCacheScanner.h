#pragma once
// Collects valid tickets from the user's other credential caches and stores
// one into the product cache. The user's default cache plays the part of the
// system's logon cache and is scanned first; the caches of the user's cache
// collection follow. The product cache itself is never scanned.
#include <krb5.h>

#include <cstddef>
#include <string>

// One ticket found in another cache, with the principal of that cache.
class KerberosTicket {
public:
    KerberosTicket() = default;
    KerberosTicket(const KerberosTicket&) = delete;
    KerberosTicket& operator=(const KerberosTicket&) = delete;
    virtual ~KerberosTicket();

    // Takes ownership of both, releasing what was held.
    void hold(krb5_context context, krb5_principal principal, krb5_creds* creds);
    krb5_principal principal() const { return principal_; }
    krb5_creds* creds() const { return creds_; }

private:
    void release();

    krb5_context context_ = nullptr;
    krb5_principal principal_ = nullptr;
    krb5_creds* creds_ = nullptr;
};

class KerberosCacheScanner {
public:
    KerberosCacheScanner(krb5_context context, std::string targetCache)
        : context_(context), target_(std::move(targetCache)) {}

    // Fills up to `maximum` tickets; the number found.
    size_t findTickets(KerberosTicket* tickets, size_t maximum);
    // Adds the candidates of one cache from `count` on; the new count.
    size_t scanCache(krb5_ccache cache, KerberosTicket* tickets, size_t count, size_t maximum);
    // Keeps `creds` at `index` when it is valid now: index + 1, else index
    // (and `creds` stays with the caller).
    size_t takeTicket(krb5_ccache cache, krb5_creds*& creds, KerberosTicket* tickets, size_t index);
    // Replaces the whole content of the target cache with the ticket.
    void storeTicket(const KerberosTicket& ticket);

    // An initial ticket, or one for "krbtgt/..." (any letter case).
    static bool isTgtPrincipal(const char* serverName);

private:
    std::string fullName(krb5_ccache cache) const;

    krb5_context context_;
    std::string target_;
};
