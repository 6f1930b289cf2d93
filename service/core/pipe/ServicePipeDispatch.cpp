/*
 * Decides which service pipe requests a sender may make and passes the permitted ones to their
 * handlers. A PipeCaller is built from the peer's uid, and dispatch() decodes the message, has
 * callerMayMake() judge it by type, then runs the registered handler, which answers through a
 * responder that sends at most one reply. Deletions also depend on who installed the queue, which
 * recordQueueInstaller() keeps as a SID in the registry. Handlers and callbacks may be registered
 * while workers are dispatching, as a shared lock guards both.
 */
#include "service/core/pipe/ServicePipeDispatch.h"

#include <unistd.h>

#include <stdexcept>
#include <type_traits>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/stream/ByteStream.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceParts.h"

namespace client {

namespace sec = platform::security;

namespace {

bool equalNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           quorvel::text::toUpperWide(std::u16string(a)) == quorvel::text::toUpperWide(std::u16string(b));
}

// The tray program's reinstall delete names no account.
constexpr std::u16string_view kReinstallDeleteUser = u"Quorvel ReinstallPrinters feature";
constexpr std::u16string_view kReinstallDeleteDomain = u"Quorvel";

bool namesCaller(const PipeCaller& caller, std::u16string_view user, std::u16string_view domain) {
    if (caller.trusted) return true;
    // A caller whose account could not be looked up has an empty name; without the first test, a
    // request that leaves its user empty would match it.
    return !caller.user.empty() && equalNoCase(user, caller.user) && equalNoCase(domain, caller.domain);
}

// A Windows path below the system root, or a native absolute path as the
// port monitors also accept one.
std::optional<std::filesystem::path> nativeOf(std::u16string_view path) {
    if (!path.empty() && path.front() == u'/') {
        // An embedded NUL would end the path early in system calls, so the file opened would
        // differ from the one checked.
        if (path.find(u'\0') != std::u16string_view::npos) return std::nullopt;
        std::string native;
        if (!platform::text::toUtf8(path, native, platform::text::report)) return std::nullopt;
        // Folding the dots away lets the folder test see the real target: /spool/../etc/x becomes
        // /etc/x and is no longer below /spool.
        return std::filesystem::path(native).lexically_normal();
    }
    std::optional<std::filesystem::path> native = platform::paths::toNative(path);
    if (native) return native->lexically_normal();
    return std::nullopt;
}

// Value in the queue's machine key that holds the installing user's SID as text. installerOf()
// reads it and recordQueueInstaller() writes it.
constexpr std::u16string_view kInstalledBy = u"InstalledBy";

bool sameSid(const std::u16string& text, uint32_t uid) {
    // An empty text means that nobody is recorded and never matches, whatever the uid.
    return !text.empty() && text == platform::text::toUtf16(sec::sidForUid(uid).toString(), platform::text::substitute);
}

// Covers root and the service's own account besides members of the administrators.
bool administers(const PipeCaller& caller) { return caller.trusted || caller.admin; }

bool isReinstallDelete(const DeleteRequest& m) {
    // The pair only marks the kind of request and proves nothing about the sender, which is why
    // reinstallMayDelete() goes by the queue and the peer's uid.
    return m.user == kReinstallDeleteUser && m.domain == kReinstallDeleteDomain;
}

// The queue a type 2 names; empty when there is none.
std::u16string queueOf(const DeleteRequest& m) {
    return m.byUuid ? m.queue : CregistryClient::regReadPrinterQueueUuid(m.queue);
}

// Who installed the queue through the pipe ("" for nobody); nullopt for a
// queue UUID that names no key.
std::optional<std::u16string> installerOf(const std::u16string& queue) {
    const std::optional<std::u16string> key = keys::machineQueueKey(queue);
    if (!key) return std::nullopt;
    return regReadString(HKEY_LOCAL_MACHINE, *key, kInstalledBy);
}

// What the queue a type 2 names decides alone: true when there is nothing
// to delete, false for an unhook (a local printer's queue).
std::optional<bool> decidedByQueue(const std::u16string& queue) {
    // A queue that is already gone is no reason to refuse.
    if (queue.empty() || !CregistryClient::regQueueExists(queue)) return true;
    if (CregistryClient::regReadQueueLocalPrinter(queue)) return false;
    return std::nullopt;
}

// Type 2 from the tray program's reinstall: with the machine's
// ReInstallPrinters switch on, a queue the calling user installed or one no
// user installed, never another user's (whatever the caller's rights: one
// user's log-on must not remove the queues the others installed) nor a
// hooked one.
bool reinstallMayDelete(const DeleteRequest& m, const PipeCaller& caller) {
    if (m.disableAutoDelete == 1) return administers(caller);  // an auto-delete setting of the machine
    // Needed because an empty account name could not be tied to a user of the machine.
    if (!caller.trusted && caller.user.empty()) return false;
    const std::u16string queue = queueOf(m);
    // The condition tests whether the queue decided at all; the decision itself is the value
    // inside, which may be false.
    if (const auto decided = decidedByQueue(queue)) return *decided;
    if (!CregistryClient::regReadReInstallPrinters()) return false;
    const auto installer = installerOf(queue);
    // If uid 1000 installed the queue, uid 1001 is refused here and uid 1000 accepted; with no
    // installer recorded, both are accepted. A queue without a valid key is refused.
    return installer && (installer->empty() || sameSid(*installer, caller.identity.uid));
}

// Type 2 from a sender that is no administrator.
bool userMayDelete(const DeleteRequest& m, const PipeCaller& caller) {
    if (!namesCaller(caller, m.user, m.domain)) return false;
    if (m.disableAutoDelete == 1) return false;  // an auto-delete setting of the machine
    const std::u16string queue = queueOf(m);
    if (const auto decided = decidedByQueue(queue)) return *decided;
    const auto installer = installerOf(queue);
    // Stricter than the reinstall rule: a queue with no recorded installer is left to
    // administrators.
    return installer && sameSid(*installer, caller.identity.uid);
}

// Names the sender by uid and pid, which are known even when the account lookup failed.
void logRefused(uint32_t type, const PipeCaller& caller, const char* why) {
    QUORVEL_LOG(2, 0,
                "service pipe: request type " + std::to_string(type) + " from uid " +
                    std::to_string(caller.identity.uid) + " (pid " + std::to_string(caller.identity.pid) +
                    ") refused: " + why);
}

}  // namespace

PipeCaller PipeCaller::fromPeer(const sec::Identity& peer) {
    PipeCaller caller;
    caller.identity = peer;
    // Root and the account the service itself runs under. This flag passes most checks without any
    // comparison of names.
    caller.trusted = peer.uid == 0 || peer.uid == static_cast<uint32_t>(::geteuid());
    caller.admin = caller.trusted || sec::isAdministrator(peer);
    sec::Account account;
    // On failure both names stay empty, and the checks that compare accounts then refuse the
    // caller unless it is trusted.
    if (sec::lookupAccountSid(sec::sidForUid(peer.uid), account) == platform::win::ERROR_SUCCESS) {
        caller.user = account.name;
        caller.domain = account.domain;
    }
    return caller;
}

bool PipeCaller::mayActFor(std::u16string_view account, std::u16string_view accountDomain) const {
    if (trusted) return true;
    if (user.empty()) return false;
    std::u16string_view name = account;
    std::u16string_view dom = accountDomain;
    // A domain written into the account takes precedence over the separate argument: LAB\ann gives
    // domain LAB and name ann.
    if (size_t slash = account.find(u'\\'); slash != std::u16string_view::npos) {
        dom = account.substr(0, slash);
        name = account.substr(slash + 1);
    }
    if (!equalNoCase(name, user)) return false;
    // With no domain from either source, the name alone decides.
    return dom.empty() || equalNoCase(dom, domain);
}

bool ServicePipeResponder::status(uint8_t code, std::u16string_view text) {
    if (!wantsReply_ || replied_) return false;
    // Set before the write, so a write that throws is not followed by a second reply.
    // preSpoolCheck() shares the flag, which limits a request to one reply of either kind.
    replied_ = true;
    write(encodeServicePipeReply(ServicePipeReply{code, std::u16string(text)}));
    return true;
}

bool ServicePipeResponder::preSpoolCheck(std::string_view jobUuid, uint32_t result) {
    if (!wantsReply_ || replied_) return false;
    replied_ = true;
    write(encodePreSpoolCheckReply(PreSpoolCheckReply{std::string(jobUuid), result}));
    return true;
}

void ServicePipeDispatch::registerHandler(uint32_t type, ServicePipeHandler handler) {
    std::unique_lock lock(mutex_);
    // A type beyond the table is ignored without an error, and registering a type again replaces
    // its handler.
    if (type < handlers_.size()) handlers_[type] = std::move(handler);
}

void ServicePipeDispatch::registerHandlers(std::span<const PipeRequest> table) {
    for (const PipeRequest& row : table) registerHandler(row.type, row.handler);
}

bool ServicePipeDispatch::hasHandler(uint32_t type) const {
    std::shared_lock lock(mutex_);
    // An entry that holds an empty function counts as having no handler.
    return type < handlers_.size() && static_cast<bool>(handlers_[type]);
}

void ServicePipeDispatch::setJobOwnerLookup(JobOwnerLookup lookup) {
    std::unique_lock lock(mutex_);
    jobOwner_ = std::move(lookup);
}

void ServicePipeDispatch::setSpoolFolders(SpoolFolderProvider provider) {
    std::unique_lock lock(mutex_);
    spoolFolders_ = std::move(provider);
}

void ServicePipeDispatch::throwNoService() {
    // dispatch() catches this like any other exception from a handler, so the request ends as
    // Failed and the worker goes on.
    throw std::logic_error("the request's handler needs a service and the dispatch was given none");
}

bool ServicePipeDispatch::spoolFileAllowed(std::u16string_view windowsPath, const CQVLService* service) const {
    std::optional<std::filesystem::path> file = nativeOf(windowsPath);
    if (!file) return false;
    const std::filesystem::path& normal = *file;
    std::vector<std::u16string> folders;
    {
        std::shared_lock lock(mutex_);
        // The provider runs while the lock is held, so it must not register anything on this
        // dispatch: that would wait for the same lock.
        if (spoolFolders_) folders = spoolFolders_(service);
    }
    // Applies both when no provider is set and when it returns an empty list.
    if (folders.empty()) folders.push_back(CregistryClient::regReadMonitorSpoolPath());
    for (const std::u16string& folder : folders) {
        if (folder.empty()) continue;
        std::optional<std::filesystem::path> base = nativeOf(folder);
        if (!base) continue;
        // For the folder /spool, the file /spool/x.prn has the relative path x.prn and passes,
        // while /spool itself gives a single dot and is refused.
        const std::filesystem::path& baseNormal = *base;
        // A file inside the folder, not the folder itself.
        if (platform::paths::isInside(baseNormal, normal) &&
            normal.lexically_relative(baseNormal) != std::filesystem::path(".")) {
            return true;
        }
    }
    return false;
}

bool ServicePipeDispatch::callerMayMake(const ServicePipeMessage& message, const PipeCaller& caller,
                                        CQVLService* service) const {
    // The branches are chosen at compile time, so each one may use fields that only its own
    // message types have.
    return std::visit(
        [&](const auto& m) -> bool {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, SpoolDoneMessage> || std::is_same_v<T, PrintJobFromDllRequest>) {
                return caller.trusted && spoolFileAllowed(m.spoolFile, service);
            } else if constexpr (std::is_same_v<T, PreSpoolCheckRequest>) {
                return caller.trusted;
            } else if constexpr (std::is_same_v<T, ExecRequest>) {
                // Even a trusted sender may only name a command by a relative path that does not
                // climb upwards.
                return caller.trusted && isContainedRelativePath(m.command);
            } else if constexpr (std::is_same_v<T, DeleteRequest>) {
                // Comes before the administrator rule because these requests carry the marker
                // names instead of an account, so namesCaller() would refuse an administrator who
                // is not trusted.
                if (isReinstallDelete(m)) return reinstallMayDelete(m, caller);
                if (administers(caller)) return namesCaller(caller, m.user, m.domain);
                return userMayDelete(m, caller);
            } else if constexpr (std::is_same_v<T, DeleteAllRequest> || std::is_same_v<T, HookRequest> ||
                                 std::is_same_v<T, UnhookRequest> || std::is_same_v<T, MigrateRequest> ||
                                 std::is_same_v<T, MigrateConnectionRequest>) {
                return administers(caller) && namesCaller(caller, m.user, m.domain);
            } else if constexpr (std::is_same_v<T, InventoryRequest>) {
                return namesCaller(caller, m.user, m.domain);
            } else if constexpr (std::is_same_v<T, UpdateRequest>) {
                // Any sender may ask for a limited update; only the forms that cover all queues
                // take an administrator.
                return administers(caller) || (m.all != 1 && m.allLocal != 1);
            } else if constexpr (std::is_same_v<T, AutoDeleteRequest> || std::is_same_v<T, CleanupRequest> ||
                                 std::is_same_v<T, ReplaceServerUuidRequest>) {
                return administers(caller);
            } else if constexpr (std::is_same_v<T, FollowPrintChoice> || std::is_same_v<T, FollowPrintCancel>) {
                if (caller.trusted) return true;
                JobOwnerLookup lookup;
                {
                    std::shared_lock lock(mutex_);
                    // Copied out so that the lookup runs without the lock and cannot hold up a
                    // registration.
                    lookup = jobOwner_;
                }
                if (!lookup) return false;
                std::optional<std::u16string> owner = lookup(service, m.jobUuid);
                // A job whose owner is unknown is refused, as there is nobody to compare the
                // caller with.
                return owner && caller.mayActFor(*owner);
            } else {
                // A message type that no branch names is open to every sender, so a new type that
                // needs a limit needs a branch here.
                return true;
            }
        },
        message);
}

DispatchOutcome ServicePipeDispatch::dispatch(const uint8_t* data, size_t size, const PipeCaller& caller,
                                              ServicePipeResponder& reply, CQVLService* service) const {
    ServicePipeMessage message;
    switch (decodeServicePipeMessage(data, size, message)) {
        case DecodeResult::Ok:
            break;
        case DecodeResult::UnsupportedVersion:
            // Answered before any check of the sender, since a message of an unknown version
            // cannot be judged by its content. It counts as handled because the reply is its whole
            // treatment.
            reply.status(kPrintJobFromDllUnsupportedVersion);
            return DispatchOutcome::Handled;
        case DecodeResult::Dropped:
            return DispatchOutcome::Dropped;
    }
    const uint32_t type = servicePipeMessageType(message);
    // Includes the permission check, because the callbacks and registry reads behind it may throw
    // as well.
    try {
        if (!callerMayMake(message, caller, service)) {
            logRefused(type, caller, "sender may not make it");
            // The sender of this request expects a reply format of its own, so a plain status
            // would not fit.
            if (std::holds_alternative<PreSpoolCheckRequest>(message))
                reply.preSpoolCheck("", kPreSpoolCheckAccessDenied);
            else
                reply.status(kStatusUnauthorized);
            return DispatchOutcome::Refused;
        }
        ServicePipeHandler handler;
        {
            std::shared_lock lock(mutex_);
            // The handler is copied and the lock released before the call, so a slow request does
            // not block registration and a handler may itself register others.
            if (type < handlers_.size()) handler = handlers_[type];
        }
        if (!handler) return DispatchOutcome::NoHandler;
        // Holds pointers to the local message and to the caller's data, so a handler must copy
        // whatever it needs after it returns.
        ServicePipeRequest request{type, &message, &caller, service};
        handler(request, reply);
        return DispatchOutcome::Handled;
    } catch (const std::exception& e) {
        // No reply is sent from here; the sender has one only if the handler answered before it
        // threw.
        QUORVEL_LOG(3, 0, "service pipe: request type " + std::to_string(type) + " failed: " + e.what());
        return DispatchOutcome::Failed;
    }
}

ServicePipeDispatch& servicePipeDispatch(ServiceParts& parts) { return enterPart(parts.pipeDispatch); }

bool recordQueueInstaller(const std::u16string& queueUuid, const PipeCaller& caller) {
    const std::optional<std::u16string> key = keys::machineQueueKey(queueUuid);
    // The tests run from left to right, so nothing is written for an invalid UUID or a queue that
    // does not exist. The SID is formatted just as in sameSid(), which compares the texts exactly.
    return key && CregistryClient::regQueueExists(queueUuid) &&
           regWriteString(
               HKEY_LOCAL_MACHINE, *key, kInstalledBy,
               platform::text::toUtf16(sec::sidForUid(caller.identity.uid).toString(), platform::text::substitute));
}

// Takes the path apart at both kinds of separator and checks each element. For bin\tool.exe these
// are bin and tool.exe; the next start is 13, past the length of 12, and the loop ends.
bool isContainedRelativePath(std::u16string_view path) {
    if (path.empty()) return false;
    if (path.front() == u'\\' || path.front() == u'/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(u"\\/", start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view element = path.substr(start, end - start);
        if (element.empty() || element == u"." || element == u"..") return false;
        for (char16_t c : element) {
            // A colon could introduce a drive, as in C:x, which would leave the base folder
            // without any leading separator.
            if (c == u':' || c == 0) return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace client
