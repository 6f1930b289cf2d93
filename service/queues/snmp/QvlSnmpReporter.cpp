/*
 * Fetches single values from a printer by SNMP GET; failures become exceptions, which the two
 * readers turn into a false result. The helper owns the net-snmp session: Initialize opens it, get
 * stores the object identifier, and Query sends the request and hands back a newly allocated
 * value. Each reader builds its reporter once, in its constructor. The settings are shared by the
 * process behind a mutex and read at construction, so a later change reaches only new readers.
 */
#include "service/queues/snmp/QvlSnmpReporter.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "foundation/src/network/IPAddress.h"
#include "platform/paths/Paths.h"

namespace {

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}

QvlSnmpSettings& settingsValue() {
    static QvlSnmpSettings s;
    return s;
}

// The library once per process: no configuration files, no persistent
// state, its own files (if any) below the system root.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // These options have to be set before init_snmp, which would otherwise read configuration
        // files and persistent state as it starts.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        const std::string dir = (platform::paths::runDir() / "snmp").string();
        // Made here so that the library does not report making them.
        (void)platform::paths::ensureDir(platform::paths::runDir() / "snmp" / "cert_indexes");
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir.c_str());
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, dir.c_str());
        // Numeric object identifiers only: no MIB modules are loaded (an
        // empty module list), none searched for.
        ::setenv("MIBS", "", 0);
        netsnmp_set_mib_directory("");
        netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
        init_snmp("quorvel");
    });
}

[[noreturn]] void throwLibraryError(int32_t code, const std::string& text, const char* place,
                                    const char* message) {
    QvlSnmpException e(code);
    e.addLine("snmp++", text);
    e.addLine(place, message);
    throw e;
}

// Lets a unique_ptr release the response through the library, also when an exception leaves Query.
struct PduFree {
    void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};

}  // namespace

QvlSnmpSettings snmpSettings() {
    std::lock_guard lock(settingsMutex());
    return settingsValue();
}

void setSnmpSettings(const QvlSnmpSettings& settings) {
    std::lock_guard lock(settingsMutex());
    settingsValue() = settings;
}

// Opens the session at once and throws if that fails. A timeout of 0 becomes 4000 ms, and an
// address that is not four bytes long gives an empty peer_, which Initialize rejects. The
// identifier set here is sysDescr.0; get replaces it before querying.
QvlSnmpReporterHelper::QvlSnmpReporterHelper(const QvlSnmpSyntaxIpAddress& address,
                                             const QvlSnmpSyntaxOctetString& community, uint32_t version,
                                             uint32_t timeoutMs)
    : timeoutMs_(timeoutMs ? timeoutMs : 4000),
      port_(snmpSettings().agentPort),
      peer_(address.value.size() == 4 ? address.valueText() : std::string()),
      community_(community.valueText()),
      version_(version),
      oid_("1.3.6.1.2.1.1.1.0") {
    Initialize();
}

QvlSnmpReporterHelper::~QvlSnmpReporterHelper() {
    if (session_) snmp_sess_close(session_);
}

void QvlSnmpReporterHelper::Initialize() {
    static const char* place = "QvlSnmpReporterHelper::Initialize()";
    initLibrary();
    // A repeated call replaces the session. The null pointer keeps the destructor from closing the
    // old one again if a later step throws.
    if (session_) {
        snmp_sess_close(session_);
        session_ = nullptr;
    }
    if (peer_.empty())
        throwLibraryError(SNMPERR_BAD_ADDRESS, snmp_api_errstring(SNMPERR_BAD_ADDRESS), place,
                          "Initialization failed");
    netsnmp_session s;
    snmp_sess_init(&s);
    std::string peerName = "udp:" + peer_ + ":" + std::to_string(port_);
    // The structure only borrows peerName and community_; snmp_sess_open copies both, so the local
    // string may end with this call.
    s.peername = peerName.data();
    s.version = version_ == 1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char*>(community_.data());
    s.community_len = community_.size();
    // net-snmp takes microseconds: 4000 ms become 4000000. With one retry, a silent printer is
    // asked twice before the timeout is reported.
    s.timeout = static_cast<long>(timeoutMs_) * 1000L;
    s.retries = 1;
    session_ = snmp_sess_open(&s);
    if (!session_) {
        int libError = 0, sysError = 0;
        char* text = nullptr;
        // After a failed open there is no session to ask, so the error comes from s. The library
        // allocates the text, which is why it is copied and then freed.
        snmp_error(&s, &libError, &sysError, &text);
        std::string message = text ? text : "";
        std::free(text);
        throwLibraryError(libError ? libError : SNMPERR_GENERR, message, place, "Initialization failed");
    }
}

// Sends one GET for oid_ and returns a clone that the caller owns; both readers put it in a
// unique_ptr.
QvlSnmpSyntax* QvlSnmpReporterHelper::Query() {
    static const char* place = "QvlSnmpReporterHelper::Query()";
    if (!session_) Initialize();
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    std::vector<oid> name(oid_.value.begin(), oid_.value.end());
    snmp_add_null_var(pdu, name.data(), name.size());
    netsnmp_pdu* raw = nullptr;
    // The library takes over the request here, so it is not freed below; the response belongs to
    // this method.
    const int status = snmp_sess_synch_response(session_, pdu, &raw);
    std::unique_ptr<netsnmp_pdu, PduFree> response(raw);
    if (status != STAT_SUCCESS) {
        int libError = 0, sysError = 0;
        char* text = nullptr;
        snmp_sess_error(session_, &libError, &sysError, &text);
        std::string message = text ? text : "";
        std::free(text);
        // Keeps the exception's code from being 0: a timeout without a library error gets
        // SNMPERR_TIMEOUT, other failures SNMPERR_GENERR.
        if (libError == 0) libError = status == STAT_TIMEOUT ? SNMPERR_TIMEOUT : SNMPERR_GENERR;
        throwLibraryError(libError, message, place, "Fetching result PDU failed");
    }
    // The exchange worked but the agent reported an error. With version 2c a missing object does
    // not show up here; it arrives as a special value in the variable and goes on to Import.
    if (response->errstat != SNMP_ERR_NOERROR)
        throwLibraryError(static_cast<int32_t>(response->errstat), snmp_errstring(static_cast<int>(response->errstat)),
                          place, "Fetching result PDU failed");
    if (!response->variables) throwLibraryError(-1, "failed to get vb", place, "failed to get vb");
    std::unique_ptr<QvlSnmpSyntax> value(QvlSnmpImporter::Import(*response->variables));
    return value->clone();
}

QvlSnmpSyntax* QvlSnmpReporterHelper::get(const QvlSnmpSyntaxOid& oid) {
    oid_ = oid;
    return Query();
}

QvlSnmpReporter::QvlSnmpReporter(const QvlSnmpSyntaxIpAddress& address, const QvlSnmpSyntaxOctetString& community,
                                 uint32_t version, uint32_t timeoutMs)
    : address_(address), community_(community), version_(version), timeoutMs_(timeoutMs) {
    helper_ = std::make_unique<QvlSnmpReporterHelper>(address_, community_, version_, timeoutMs_);
}

QvlSnmpSyntax* QvlSnmpReporter::get(const QvlSnmpSyntaxOid& oid) { return helper_->get(oid); }

// ---- readers ------------------------------------------------------------------

QvlSnmpStatusReader::QvlSnmpStatusReader(const QvlSnmpTarget& target)
    : address_(target.getAddress()), community_(target.getCommunity()), version_(target.getVersion()) {
    try {
        reporter_ = std::make_unique<QvlSnmpReporter>(QvlSnmpSyntaxIpAddress(address_),
                                                      QvlSnmpSyntaxOctetString(community_), version_,
                                                      snmpSettings().timeoutMs);
    } catch (const QvlSnmpException&) {
        // The failure is kept as a null reporter_ and not retried, so readStatus returns false for
        // the life of this object.
        reporter_.reset();
    }
}

bool QvlSnmpStatusReader::readStatus() {
    if (!reporter_) {
        valid_ = false;
        return false;
    }
    try {
        std::unique_ptr<QvlSnmpSyntax> value(reporter_->get(QvlSnmpSyntaxOid(kHrPrinterStatusOid)));
        uint32_t status = 0;
        // A device that answers with something other than a number has no
        // status that can be read.
        valid_ = snmpValueAsUInt32(*value, status);
        // A failed read leaves the earlier status in place, so callers test the result of
        // readStatus before using lastStatus.
        if (valid_) lastStatus_ = status;
        return valid_;
    } catch (const QvlSnmpException&) {
        valid_ = false;
        return false;
    }
}

QvlSnmpCounterChecker::QvlSnmpCounterChecker(const QvlSnmpTarget& target,
                                             const std::vector<QvlSnmpCounterValue>& counters)
    : counters_(counters) {
    const quorvel::network::IPAddress address(target.getAddress());
    // Without a reporter each CheckOid fails, so checkAll gives zeros and false for a list that
    // has counters.
    if (!address.isV4() || address.isUnspecified()) return;
    try {
        reporter_ = std::make_unique<QvlSnmpReporter>(QvlSnmpSyntaxIpAddress(address.toString()),
                                                      QvlSnmpSyntaxOctetString(target.getCommunity()),
                                                      target.getVersion(), snmpSettings().timeoutMs);
    } catch (const QvlSnmpException&) {
        reporter_.reset();
    }
}

uint32_t QvlSnmpCounterChecker::CheckOid(const std::string& oidText) {
    if (!reporter_) {
        ok_ = false;
        return 0;
    }
    // After one failure the remaining counters are not requested, which spares a timeout for each.
    // If the second of three fails, the values could be 17, 0, 0.
    if (!ok_) return 0;
    try {
        std::unique_ptr<QvlSnmpSyntax> value(reporter_->get(QvlSnmpSyntaxOid(oidText)));
        uint32_t number = 0;
        // The handler below catches this, so a value that is not a number counts as a failed read.
        if (!snmpValueAsUInt32(*value, number))
            throw QvlSnmpException(kSnmpUndefinedSyntax, "QvlSnmpCounterChecker::CheckOid",
                                   "Not a counter: " + value->kindName());
        ok_ = true;
        return number;
    } catch (const QvlSnmpException& e) {
        ok_ = false;
        std::printf("EXCEPTION in QvlSnmpCounterChecker::CheckOid %s \n", e.report().c_str());
        std::fflush(stdout);
        return 0;
    }
}

// Writes one entry per counter in the order of counters_, even after a failure, so lists from
// different passes match by index. Resetting ok_ is needed because CheckOid would otherwise refuse
// every request after an earlier failure.
bool QvlSnmpCounterChecker::checkAll(std::vector<QvlSnmpCounterValue>& out) {
    out.clear();
    ok_ = true;
    for (const QvlSnmpCounterValue& counter : counters_) {
        const uint32_t value = CheckOid(counter.oid);
        out.push_back({counter.oid, counter.name, value});
    }
    return ok_;
}
