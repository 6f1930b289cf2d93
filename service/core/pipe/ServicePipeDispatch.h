#pragma once
// Dispatch of service pipe requests: a table from request type to handler,
// and the checks every request passes before its handler sees it.
//
// A request reaches its handler only when it decodes (ServicePipeProtocol.h)
// and its sender may make it; otherwise, and when no handler is registered
// for its type, it is dropped: no reply, the connection is closed.
//
// Sender checks (the sender is the pipe peer's uid, groups and pid; a uid
// without an account does not get through the pipe's security at all):
//  - A trusted sender is root or the service's own account: the print
//    spooler host (port monitors) and the service's tools. It may speak for
//    any user. An administrator is a trusted sender or a member of the
//    administrators' group (platform::security::isAdministrator).
//  - Types 1, 15, 17 and 18 name a job owner, session and spool file: only
//    from a trusted sender. Their spool file must lie inside one of the spool
//    folders (setSpoolFolders; by default the monitor's SpoolPath).
//  - Type 12 runs a program of the installation folder with the service's
//    rights: only from a trusted sender, and the command must be a relative
//    path that stays inside the installation folder.
//  - Types 2, 3, 4, 5, 6, 7 and 9 carry the requester's user and domain:
//    from any other sender they must name the sender's own account (the
//    tray program's reinstall delete, user "Quorvel ReinstallPrinters
//    feature" of domain "Quorvel", names no account).
//  - What changes other users' or the whole machine's queues is for
//    administrators: delete all (3), hook and unhook (4, 5), migration (6,
//    7), update of all queues (8 with all or all local), auto delete (13),
//    clean-up (16), server UUID replacement (24), and of type 2 the pinning
//    of a queue against auto delete and the delete of a hooked queue.
//  - A user deletes (2) only a queue it installed itself through the pipe
//    (the queue's "InstalledBy" value, see recordQueueInstaller), or one that
//    does not exist. The tray program's reinstall delete, from any sender,
//    passes only when the machine's ReInstallPrinters switch is on and the
//    queue is not hooked and was installed by the sender or by no user
//    through the pipe: never another user's queue.
//  - Types 19 and 20 act on a held job: any other sender must own it (the
//    job's owner through setJobOwnerLookup; without a lookup they are refused).
// A refused request is answered with status kStatusUnauthorized when it asks
// for a reply (type 17: result kPreSpoolCheckAccessDenied), and logged.
//
// Registering (by the service assembly from its one request table, or by a
// test, into the service's parts before the pipe listener runs):
//
//   client::servicePipeDispatch(parts).on<client::InstallRequest>(MESSAGE_TYPE_INSTALL,
//       [](client::CQVLService& service, const client::InstallRequest& m,
//          const client::PipeCaller& caller, client::ServicePipeResponder& reply) {
//           ... reply.status(result, printerName);
//       });
//   {MESSAGE_TYPE_INSTALL, client::pipeHandler(client::installCommand)}  // a table row
//
// A handler is handed the service whose pipe the request came through; one
// that needs none may leave the service parameter out. A request for a
// handler that takes the service fails (is dropped) when the dispatch was
// given none.
//
// A handler answers through the responder: status() writes a
// ServicePipeReply, preSpoolCheck() a PreSpoolCheckReply. Only the first
// answer is written, and only when the request asks for one (reply flag 1;
// always for 15 and 17). Work after the answer is allowed (the sender has its
// reply then). An exception out of a handler drops the request (a reply
// already written stays). Handlers run on the connection's worker thread;
// several run at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/security/Identity.h"
#include "service/core/pipe/ServicePipeProtocol.h"

namespace client {

class CQVLService;

// Who sent a request.
struct PipeCaller {
    platform::security::Identity identity;
    bool trusted = false;    // root or the service's own account
    bool admin = false;      // trusted, or a member of the administrators' group
    std::u16string user;     // account of identity.uid; empty when it has none
    std::u16string domain;

    // The caller of a connected peer.
    static PipeCaller fromPeer(const platform::security::Identity& peer);
    // True when this caller may act for `account` ("name" or "DOMAIN\name",
    // compared without case): a trusted caller always, else its own account.
    bool mayActFor(std::u16string_view account, std::u16string_view accountDomain = {}) const;
};

// The answer side of one request.
class ServicePipeResponder {
public:
    explicit ServicePipeResponder(bool wantsReply) : wantsReply_(wantsReply) {}
    virtual ~ServicePipeResponder() = default;

    bool wantsReply() const { return wantsReply_; }
    bool replied() const { return replied_; }
    // Writes a ServicePipeReply once (text: the installed printer name for
    // type 0, else empty). False when nothing was written.
    bool status(uint8_t code, std::u16string_view text = {});
    // Writes a PreSpoolCheckReply once.
    bool preSpoolCheck(std::string_view jobUuid, uint32_t result);

protected:
    // Writes one reply message and flushes it; failures are not reported.
    virtual void write(const std::vector<uint8_t>& bytes) = 0;

private:
    bool wantsReply_;
    bool replied_ = false;
};

struct ServicePipeRequest {
    uint32_t type = 0;
    const ServicePipeMessage* message = nullptr;
    const PipeCaller* caller = nullptr;
    CQVLService* service = nullptr;  // the service the request came to; null without one
};

using ServicePipeHandler = std::function<void(const ServicePipeRequest&, ServicePipeResponder&)>;

// One row of a literal request table: the type and its handler.
struct PipeRequest {
    uint32_t type;
    ServicePipeHandler handler;
};

enum class DispatchOutcome {
    Handled,    // the handler ran and returned
    Dropped,    // malformed, unknown or unwanted request
    Refused,    // the sender may not make this request
    NoHandler,  // nothing registered for the type
    Failed,     // the handler threw
};

class ServicePipeDispatch {
public:
    // Registers (or replaces; an empty handler removes) the handler of a type.
    void registerHandler(uint32_t type, ServicePipeHandler handler);
    bool hasHandler(uint32_t type) const;
    // Registers every row of a table.
    void registerHandlers(std::span<const PipeRequest> table);

    // Typed form: `M` is the message struct of the type (SpoolDoneMessage
    // serves 1 and 18, register it for each). `handler` is called as
    // (CQVLService&, const M&, const PipeCaller&, ServicePipeResponder&), or
    // without the service.
    template <class M, class F>
    void on(uint32_t type, F handler) {
        registerHandler(type, typed<M>(std::move(handler)));
    }
    template <class M, class F>
    static ServicePipeHandler typed(F handler) {
        return [handler = std::move(handler)](const ServicePipeRequest& request, ServicePipeResponder& reply) {
            const M* m = std::get_if<M>(request.message);
            if (!m) return;
            if constexpr (std::is_invocable_v<const F&, CQVLService&, const M&, const PipeCaller&,
                                              ServicePipeResponder&>) {
                if (!request.service) throwNoService();
                handler(*request.service, *m, *request.caller, reply);
            } else {
                handler(*m, *request.caller, reply);
            }
        };
    }

    // The owner (account name, "DOMAIN\name" allowed) of a held job, nullopt
    // when the job is not held. Used for the sender check of 19 and 20.
    // `service` is the one the request came to (null without one).
    using JobOwnerLookup =
        std::function<std::optional<std::u16string>(CQVLService* service, const std::string& jobUuid)>;
    void setJobOwnerLookup(JobOwnerLookup lookup);

    // The folders (Windows paths) spool files of types 1, 15 and 18 must lie
    // in, for `service` (the one the request came to; null without one).
    // Null provider: the monitor's SpoolPath from the registry.
    using SpoolFolderProvider = std::function<std::vector<std::u16string>(const CQVLService* service)>;
    void setSpoolFolders(SpoolFolderProvider provider);

    // Decodes, checks and hands one request to its handler, with `service`
    // (the one whose pipe it came through; null without one). A request of
    // an unsupported version of type 15 is answered with status 15 here.
    DispatchOutcome dispatch(const uint8_t* data, size_t size, const PipeCaller& caller, ServicePipeResponder& reply,
                             CQVLService* service = nullptr) const;

    // The checks alone (for tests and the handlers' own use).
    bool callerMayMake(const ServicePipeMessage& message, const PipeCaller& caller,
                       CQVLService* service = nullptr) const;
    bool spoolFileAllowed(std::u16string_view windowsPath, const CQVLService* service = nullptr) const;

private:
    [[noreturn]] static void throwNoService();

    mutable std::shared_mutex mutex_;
    std::vector<ServicePipeHandler> handlers_ = std::vector<ServicePipeHandler>(MESSAGE_TYPE_REPLACE_SERVER_UUID + 1);
    JobOwnerLookup jobOwner_;
    SpoolFolderProvider spoolFolders_;
};

// The handler of a row, from a function that takes the type's message struct.
template <class M>
ServicePipeHandler pipeHandler(void (*handler)(CQVLService&, const M&, const PipeCaller&, ServicePipeResponder&)) {
    return ServicePipeDispatch::typed<M>(handler);
}
template <class M>
ServicePipeHandler pipeHandler(void (*handler)(const M&, const PipeCaller&, ServicePipeResponder&)) {
    return ServicePipeDispatch::typed<M>(handler);
}

struct ServiceParts;
// The table in a service's parts (made when first asked for); the run's pipe
// listener serves the table of the service it runs in.
ServicePipeDispatch& servicePipeDispatch(ServiceParts& parts);

// Notes in the queue's key who installed it through the pipe ("InstalledBy",
// the installer's SID as REG_SZ): that user may delete it again.
bool recordQueueInstaller(const std::u16string& queueUuid, const PipeCaller& caller);

// True for a program path that stays inside the folder it is relative to:
// not empty, no drive, not rooted, no "." or ".." element, no empty element.
bool isContainedRelativePath(std::u16string_view path);

}  // namespace client
