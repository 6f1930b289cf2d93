/*
 * Searches the user's credential caches for ticket-granting tickets that are valid now and writes
 * a chosen one into the target cache. findTickets opens the default cache and then the collection,
 * scanCache walks the records of one cache, and takeTicket checks the times and hands an accepted
 * record to a KerberosTicket, which frees it later. storeTicket is a separate step that the caller
 * takes with a ticket found before. The krb5 objects are bound to the context passed in, so it
 * must outlive both the scanner and the tickets.
 */
#include "libs/kerbauth/src/KerberosCacheScanner.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>

#include "libs/kerbauth/src/Kerberos.h"

namespace {

struct CacheCloser {
    krb5_context context;
    krb5_ccache cache = nullptr;
    // Closes the handle only; the content of the cache stays. Code that fails to open a cache sets
    // the pointer back to null, so there is nothing to close.
    ~CacheCloser() {
        if (cache) krb5_cc_close(context, cache);
    }
};

struct CredsFree {
    krb5_context context;
    void operator()(krb5_creds* creds) const { krb5_free_creds(context, creds); }
};

}  // namespace

KerberosTicket::~KerberosTicket() { release(); }

void KerberosTicket::hold(krb5_context context, krb5_principal principal, krb5_creds* creds) {
    release();
    context_ = context;
    principal_ = principal;
    creds_ = creds;
}

// A null context means that hold was never called. The pointers are nulled after freeing, so a
// further call frees nothing twice.
void KerberosTicket::release() {
    if (!context_) return;
    if (principal_) krb5_free_principal(context_, principal_);
    if (creds_) krb5_free_creds(context_, creds_);
    principal_ = nullptr;
    creds_ = nullptr;
}

bool KerberosCacheScanner::isTgtPrincipal(const char* serverName) {
    // A match needs all 7 characters of the prefix: "KRBTGT/A@A" passes, while "krbtgt" with its 6
    // does not.
    return serverName && std::strlen(serverName) > 6 && ::strncasecmp(serverName, "krbtgt/", 7) == 0;
}

std::string KerberosCacheScanner::fullName(krb5_ccache cache) const {
    char* name = nullptr;
    if (krb5_cc_get_full_name(context_, cache, &name) != 0 || !name) return {};
    std::string result = name;
    krb5_free_string(context_, name);
    return result;
}

size_t KerberosCacheScanner::takeTicket(krb5_ccache cache, krb5_creds*& creds, KerberosTicket* tickets,
                                        size_t index) {
    krb5_timestamp now = 0;
    if (krb5_timeofday(context_, &now) != 0) return index;
    // A start time of 0 means the ticket carries none, and the authentication time stands in for
    // it.
    const krb5_timestamp start = creds->times.starttime ? creds->times.starttime : creds->times.authtime;
    if (static_cast<int32_t>(static_cast<uint32_t>(start) - static_cast<uint32_t>(now)) > 0) return index;
    // Subtracting unsigned and reading the result as signed keeps the order right where the times
    // wrap: now 0x7FFFFFFF and end 0x80000000 give -1, so the ticket still counts. An end equal to
    // now gives 0 and is accepted too.
    if (static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(creds->times.endtime)) > 0)
        return index;
    // A candidate may have qualified by its server name alone. KerberosClient::tryAuthenticate
    // looks for this flag in the product cache and would pass over a stored ticket without it.
    creds->ticket_flags |= TKT_FLG_INITIAL;
    krb5_principal principal = nullptr;
    if (krb5_error_code ret = krb5_cc_get_principal(context_, cache, &principal))
        throw KerberosException(ret, "while obtaining principal");
    tickets[index].hold(context_, principal, creds);
    // Nulling the caller's pointer marks the change of owner; otherwise the guard in scanCache
    // would free what the ticket now holds. If the principal lookup throws, the pointer is still
    // set and that guard frees the record.
    creds = nullptr;
    return index + 1;
}

size_t KerberosCacheScanner::scanCache(krb5_ccache cache, KerberosTicket* tickets, size_t count, size_t maximum) {
    if (krb5_error_code ret = krb5_cc_set_flags(context_, cache, KRB5_TC_NOTICKET)) {
        if (ret == KRB5_FCC_NOFILE) return count;
        throw KerberosException(ret, "while setting KRB5_TC_NOTICKET flag");
    }
    krb5_cc_cursor cursor = nullptr;
    if (krb5_error_code ret = krb5_cc_start_seq_get(context_, cache, &cursor)) {
        // A cache that does not exist (yet) holds nothing.
        if (ret == KRB5_CC_NOTFOUND || ret == KRB5_FCC_NOFILE) return count;
        throw KerberosException(ret, "while initiating the cred sequence of the ccache");
    }
    // Ends the sequence when an exception leaves the loop. It watches the cursor through a
    // pointer, so nulling the cursor after the regular end keeps the sequence from being ended
    // twice.
    struct SequenceEnd {
        krb5_context context;
        krb5_ccache cache;
        krb5_cc_cursor* cursor;
        ~SequenceEnd() {
            if (*cursor) krb5_cc_end_seq_get(context, cache, cursor);
        }
    } sequenceEnd{context_, cache, &cursor};

    for (;;) {
        // Allocated with calloc because krb5_free_creds releases the structure itself as well as
        // its contents.
        auto* record = static_cast<krb5_creds*>(std::calloc(1, sizeof(krb5_creds)));
        if (!record) throw std::bad_alloc();
        if (krb5_cc_next_cred(context_, cache, &cursor, record) != 0) {
            std::free(record);
            break;
        }
        std::unique_ptr<krb5_creds, CredsFree> owned(record, CredsFree{context_});

        bool candidate = (record->ticket_flags & TKT_FLG_INITIAL) != 0;
        if (!candidate) {
            char* serverName = nullptr;
            if (krb5_error_code ret = krb5_unparse_name(context_, record->server, &serverName))
                throw KerberosException(ret, "while unparsing server name in MS LSA ccache");
            candidate = isTgtPrincipal(serverName);
            krb5_free_unparsed_name(context_, serverName);
        }
        // With the array full the walk goes on but keeps nothing, and the record is freed by its
        // unique_ptr.
        if (candidate && count < maximum) {
            krb5_creds* creds = owned.release();
            // Refers to creds itself and so sees whether takeTicket nulled it: a refused ticket is
            // freed here, an accepted one is left alone.
            struct Release {
                krb5_context context;
                krb5_creds*& creds;
                ~Release() {
                    if (creds) krb5_free_creds(context, creds);
                }
            } release{context_, creds};
            count = takeTicket(cache, creds, tickets, count);
        }
    }
    krb5_cc_end_seq_get(context_, cache, &cursor);
    cursor = nullptr;
    if (krb5_error_code ret = krb5_cc_set_flags(context_, cache, 0))
        throw KerberosException(ret, "while clearing flags");
    return count;
}

size_t KerberosCacheScanner::findTickets(KerberosTicket* tickets, size_t maximum) {
    size_t count = 0;
    std::string defaultName;

    // The user's default cache first.
    {
        CacheCloser cache{context_};
        krb5_error_code ret = krb5_cc_default(context_, &cache.cache);
        // A missing default cache file is no error; the search goes on with the collection.
        if (ret && ret != KRB5_FCC_NOFILE) {
            cache.cache = nullptr;
            throw KerberosException(ret, "while opening MS LSA ccache");
        }
        if (ret == 0) {
            // Remembered so that the collection loop does not scan the default cache a second
            // time.
            defaultName = fullName(cache.cache);
            if (defaultName != target_) count = scanCache(cache.cache, tickets, count, maximum);
            if (count >= maximum) return count;
        } else {
            cache.cache = nullptr;
        }
    }

    // Then every cache of the user's collection.
    krb5_cccol_cursor cursor = nullptr;
    if (krb5_error_code ret = krb5_cccol_cursor_new(context_, &cursor))
        throw KerberosException(ret, "initializing cc");
    struct CursorFree {
        krb5_context context;
        krb5_cccol_cursor cursor;
        ~CursorFree() { krb5_cccol_cursor_free(context, &cursor); }
    } cursorFree{context_, cursor};
    for (;;) {
        CacheCloser cache{context_};
        if (krb5_error_code ret = krb5_cccol_cursor_next(context_, cursor, &cache.cache)) {
            cache.cache = nullptr;
            throw KerberosException(ret, "getting cache info");
        }
        // Success with a null cache marks the end of the collection.
        if (!cache.cache) break;
        const std::string name = fullName(cache.cache);
        if (name == target_ || name == defaultName) continue;
        count = scanCache(cache.cache, tickets, count, maximum);
    }
    return count;
}

void KerberosCacheScanner::storeTicket(const KerberosTicket& ticket) {
    CacheCloser cache{context_};
    if (krb5_error_code ret = krb5_cc_resolve(context_, target_.c_str(), &cache.cache)) {
        cache.cache = nullptr;
        throw KerberosException(ret, "while getting ccache");
    }
    // Initializing empties the cache and sets its principal, so it must come before the store. The
    // principal is the one of the cache the ticket was found in.
    if (krb5_error_code ret = krb5_cc_initialize(context_, cache.cache, ticket.principal()))
        throw KerberosException(ret, "when initializing ccache");
    if (krb5_error_code ret = krb5_cc_store_cred(context_, cache.cache, ticket.creds()))
        throw KerberosException(ret, "while copying credentials to ccache");
}
