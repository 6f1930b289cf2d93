// KerberosException, KerberosMessage, KerberosCallerInfo and
// KerberosAuthContext.
extern "C" {
#include <com_err.h>
}

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "libs/kerbauth/src/Kerberos.h"

// ---------------------------------------------------------------------------
// KerberosException

KerberosException::KerberosException(const char* text) { append(text); }

KerberosException::KerberosException(const char* format, const char* argument) { appendFormatted(format, argument); }

// The library's text for the code comes first, then the caller's. getErrorMessage() has to run
// before append(), because it empties the buffer; the other way round the caller's text would be
// lost. With code 0 the message is the caller's text alone.
KerberosException::KerberosException(int32_t code, const char* text) : code_(code) {
    getErrorMessage(code);
    append(text);
}

KerberosException::KerberosException(int32_t code, const char* format, const char* argument) : code_(code) {
    getErrorMessage(code);
    appendFormatted(format, argument);
}

KerberosException::KerberosException(const KerberosException& other) : IKerberosException(other), code_(other.code_) {
    std::memcpy(message_, other.message_, kMessageSize);
}

KerberosException& KerberosException::operator=(const KerberosException& other) {
    code_ = other.code_;
    std::memcpy(message_, other.message_, kMessageSize);
    return *this;
}

KerberosException::~KerberosException() = default;

const char* KerberosException::Message() const { return message_; }

int32_t KerberosException::Krb5_ErrorCode() const { return code_; }

// Turns the library's absolute code into its offset in the krb5 error table:
// KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN, -1765328377, less the table base -1765328384 gives 7.
// kNoKrb5Error is passed through unchanged. The subtraction is unsigned because wrap-around is
// defined there, while signed overflow is not.
int32_t KerberosException::ErrorCode() const {
    if (code_ == kNoKrb5Error) return kNoKrb5Error;
    return static_cast<int32_t>(static_cast<uint32_t>(code_) - static_cast<uint32_t>(ERROR_TABLE_BASE_krb5));
}

// Replaces the code alone; text built for an earlier code stays in message_.
void KerberosException::setErrorCode(int32_t code) { code_ = code; }

// Starts the message afresh and ends it with one blank, so that the caller's text can follow
// directly. Code 0 leaves it empty, without the blank.
void KerberosException::getErrorMessage(int32_t code) {
    message_[0] = 0;
    if (code == 0) return;
    append(error_message(code));
    append(" ");
}

// Writes behind what message_ already holds, so the buffer must be zero-terminated on entry.
// Copying stops at kMessageSize - 1 characters to keep a byte for the terminator; longer text is
// cut without an error.
void KerberosException::append(const char* text) {
    if (!text) return;
    size_t used = std::strlen(message_);
    while (*text && used < kMessageSize - 1) message_[used++] = *text++;
    message_[used] = 0;
}

// Works in one pass: "%s of 100%%" with "x" gives "x of 100%". Another directive stays as text, so
// "%d" remains "%d", and a null argument appears as "(null)". The result is built at full length
// first and cut by append() if it does not fit.
void KerberosException::appendFormatted(const char* format, const char* argument) {
    if (!format) return;
    // Only "%s" (the argument) and "%%" are directives; the argument itself
    // is copied as it is.
    std::string out;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += argument ? argument : "(null)";
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    append(out.c_str());
}

// ---------------------------------------------------------------------------
// KerberosMessage

KerberosMessage::KerberosMessage() = default;

KerberosMessage::KerberosMessage(const unsigned char* data, uint32_t length) { setData(data, length); }

KerberosMessage::KerberosMessage(const KerberosMessage& other) : IKerberosMessage(other) {
    setData(other.Data(), other.Length());
}

KerberosMessage::KerberosMessage(const IKerberosMessage& other) {
    const uint32_t length = other.Length();
    setData(other.Data(), length);
}

KerberosMessage& KerberosMessage::operator=(const KerberosMessage& other) {
    if (this != &other) setData(other.Data(), other.Length());
    return *this;
}

KerberosMessage& KerberosMessage::operator=(const IKerberosMessage& other) {
    if (this != &other) {
        const uint32_t length = other.Length();
        setData(other.Data(), length);
    }
    return *this;
}

KerberosMessage::~KerberosMessage() = default;

void KerberosMessage::Setup(const unsigned char* data, uint32_t length) { setData(data, length); }

const unsigned char* KerberosMessage::Data() const { return data_.get(); }

uint32_t KerberosMessage::Length() const { return length_; }

// The copy is complete before data_ is replaced, so data may point into the present buffer, and a
// failed allocation leaves the message as it was. Null data or length 0 gives the empty state:
// null pointer and length 0 together.
void KerberosMessage::setData(const unsigned char* data, uint32_t length) {
    std::unique_ptr<unsigned char[]> copy;
    if (data && length > 0) {
        copy = std::make_unique<unsigned char[]>(length);
        std::memcpy(copy.get(), data, length);
    } else {
        length = 0;
    }
    data_ = std::move(copy);
    length_ = length;
}

// ---------------------------------------------------------------------------
// KerberosCallerInfo

KerberosCallerInfo::KerberosCallerInfo() = default;

KerberosCallerInfo::KerberosCallerInfo(const char* name) { Reset(name); }

KerberosCallerInfo::KerberosCallerInfo(const KerberosCallerInfo& other) : IKerberosCallerInfo(other) {
    copyAttributes(other);
}

KerberosCallerInfo::KerberosCallerInfo(const IKerberosCallerInfo& other) { copyAttributes(other); }

KerberosCallerInfo& KerberosCallerInfo::operator=(const KerberosCallerInfo& other) {
    if (this != &other) copyAttributes(other);
    return *this;
}

KerberosCallerInfo& KerberosCallerInfo::operator=(const IKerberosCallerInfo& other) {
    if (this != &other) copyAttributes(other);
    return *this;
}

KerberosCallerInfo::~KerberosCallerInfo() = default;

const char* KerberosCallerInfo::Username() const { return username_.c_str(); }
const char* KerberosCallerInfo::Realm() const { return realm_.c_str(); }
const char* KerberosCallerInfo::UsernameAtRealm() const { return usernameAtRealm_.c_str(); }

void KerberosCallerInfo::Reset(const char* name) {
    usernameAtRealm_.clear();
    username_.clear();
    realm_.clear();
    if (!name) return;
    usernameAtRealm_ = name;
    const size_t at = usernameAtRealm_.find('@');
    username_ = usernameAtRealm_.substr(0, at);
    if (at != std::string::npos) realm_ = usernameAtRealm_.substr(at + 1);
}

// Takes the three parts as the source reports them instead of splitting the full name again. A
// source whose full name is null yields three empty strings, whatever its other parts are. The new
// values are built aside, so a failed allocation leaves the old ones whole.
void KerberosCallerInfo::copyAttributes(const IKerberosCallerInfo& other) {
    const char* full = other.UsernameAtRealm();
    const char* user = other.Username();
    const char* realm = other.Realm();
    std::string newFull, newUser, newRealm;
    if (full) {
        newFull = full;
        if (user) newUser = user;
        if (realm) newRealm = realm;
    }
    usernameAtRealm_ = std::move(newFull);
    username_ = std::move(newUser);
    realm_ = std::move(newRealm);
}

// ---------------------------------------------------------------------------
// KerberosAuthContext

KerberosAuthContext::KerberosAuthContext() = default;

// Destructors are noexcept by default, and a throw from such a one ends the process;
// noexcept(false) lets the exception reach the caller.
KerberosAuthContext::~KerberosAuthContext() noexcept(false) {
    if (!handle_) return;
    // Raising while another exception unwinds would end the process.
    if (std::uncaught_exceptions() > 0) return;
    throw KerberosException(
        "Destructor of class KerberosAuthContext called before call to KerberosClient.freeKerberosAuthContext()");
}

// Hands out the address of the handle, so that krb5 calls can create the context in place and
// free() later finds it.
krb5_auth_context* KerberosAuthContext::getAuthContext() { return &handle_; }

// Clearing the handle makes a second call harmless and lets the destructor pass quietly.
void KerberosAuthContext::free(krb5_context& context) {
    if (!handle_) return;
    krb5_auth_con_free(context, handle_);
    handle_ = nullptr;
}

// ---------------------------------------------------------------------------
// Factories

extern "C" {

// Returns null when the allocation fails, so callers must test the result, and they own the object
// they get.
IKerberosCallerInfo* KerberosCallerInfoFactory() { return new (std::nothrow) KerberosCallerInfo(); }

IKerberosMessage* KerberosMessageFactory() { return new (std::nothrow) KerberosMessage(); }

}
