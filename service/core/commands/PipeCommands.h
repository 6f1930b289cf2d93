#pragma once
// The service pipe's queue commands (delete 2, delete all 3, hook 4, unhook
// 5, update 8, auto delete 13, clean-up 16, replace server UUID 24) and its
// migration, inventory and exec commands (6, 7, 9, 12), with the operations
// behind hooking and migrating printers.
//
// The service assembly enters the handlers in the service pipe's request
// table; they answer through the responder as the message's reply flag asks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "service/core/base/ServiceParts.h"
#include "service/core/pipe/ServicePipeDispatch.h"
#include "service/core/pipe/ServicePipeProtocol.h"

namespace client {

class CQVLService;

// Restricted rights of a hooked printer, from Windows 8 on and before.
inline constexpr char16_t kHookedPrinterSddl62[] =
    u"D:(A;OIIO;RPWPSDRCWDWO;;;SY)(A;;LCSWSDRCWDWO;;;SY)(A;;SWRC;;;WD)(A;OIIO;GA;;;AC)(A;;SWRC;;;AC)(A;CIIO;GX;;;AC)";
inline constexpr char16_t kHookedPrinterSddl[] = u"D:(A;OIIO;RPWPSDRCWDWO;;;SY)(A;;LCSWSDRCWDWO;;;SY)(A;;SWRC;;;WD)";

// A queue whose LastAccessedTimeStamp holds this never ages.
inline constexpr uint64_t kPinnedLastAccessed = 0x7FFFFFFFFFFFFFFFull;
// Auto delete: larger day counts are taken as this many days (no queue is
// that old).
inline constexpr uint32_t kAutoDeleteMaxDays = 24855;

// iPrint port monitors.
inline constexpr char16_t kIPrintDirectMonitor[] = u"iPrint Direct Port (Wkst Printer)";
inline constexpr char16_t kIPrintServerMonitor[] = u"iPrint Server Port (Wkst Printer)";

// The commands' calls that tests stand in for; each member is the real
// function unless a test sets another.
struct PipeCommandSeams {
    PipeCommandSeams();
    // threadHookAfterFirstPrint: the hook-after-first-print thread body (a
    // thread of the service is started for it).
    std::function<void(CQVLService&, const std::atomic<uint8_t>* stopping, const std::u16string& printerName)>
        hookAfterFirstPrint;
    // startJobMonitor (service/core/listeners): starts the job monitor of a
    // hooked printer.
    std::function<bool(CQVLService&, const std::u16string& printerName)> startJobMonitor;
};
// The seams in a service's parts (entered when first asked for) and those of
// the service the commands run in.
PipeCommandSeams& pipeCommandSeams(ServiceParts& parts);
const PipeCommandSeams& pipeCommandSeams(const CQVLService& service);

// ---- queue operations ------------------------------------------------------------
// Status code of the hook reply (1 hooked, 4 no server, 5 refused, 6 ignored,
// 7 no such printer, 8 already a queue, or the installation's result).
uint8_t hookPrinter(CQVLService& service, const std::u16string& printerName, const std::u16string& user,
                    const std::u16string& domain, const std::atomic<uint8_t>* stopping, uint8_t firstPrint);
// False with the reason in `why` (when given) when the printer stays hooked
// or its rights could not all be given back.
bool unhookQueue(CQVLService& service, const std::u16string& queueUuid, const std::u16string& user,
                 const std::u16string& domain, std::u16string* why = nullptr);
void startHookedPrinterMonitor(CQVLService& service, const std::atomic<uint8_t>* stopping,
                               const std::u16string& printerName);
// Watches a printer until one of its jobs has printed, then hooks it (first
// print); returns then, or when the stopping flag is set.
void threadHookAfterFirstPrint(CQVLService& service, const std::atomic<uint8_t>* stopping,
                               const std::u16string& printerName);
void restrictPrinterRights(const CQVLService& service, const std::u16string& queueUuid,
                           const std::u16string& printerName);
bool restorePrinterRights(const std::u16string& queueUuid);

// Migration of one printer: the status code of the migrate replies.
struct MigrationPrinter {
    std::u16string printerName, shareName, serverName, driverName, location, comment, portMonitor, portName,
        address, resolvedAddress, lprQueue;
    uint16_t portNumber = 0;
    std::u16string snmpCommunity;
    uint8_t snmpIndex = 0;
};
uint8_t migratePrinter(CQVLService& service, const MigrationPrinter& printer, const std::u16string& user,
                       const std::u16string& domain, const std::u16string& defaultPrinter, bool connection);

// ---- handlers ------------------------------------------------------------------
// Each is handed the service whose pipe the request came through.
void deleteQueueCommand(CQVLService& service, const DeleteRequest& m, const PipeCaller& caller,
                        ServicePipeResponder& reply);
void deleteAllCommand(CQVLService& service, const DeleteAllRequest& m, const PipeCaller& caller,
                      ServicePipeResponder& reply);
void hookCommand(CQVLService& service, const HookRequest& m, const PipeCaller& caller, ServicePipeResponder& reply);
void unhookCommand(CQVLService& service, const UnhookRequest& m, const PipeCaller& caller,
                   ServicePipeResponder& reply);
void updateCommand(CQVLService& service, const UpdateRequest& m, const PipeCaller& caller,
                   ServicePipeResponder& reply);
void autoDeleteCommand(const AutoDeleteRequest& m, const PipeCaller& caller, ServicePipeResponder& reply);
void cleanupCommand(CQVLService& service, const CleanupRequest& m, const PipeCaller& caller,
                    ServicePipeResponder& reply);
void replaceServerUuidCommand(const ReplaceServerUuidRequest& m, const PipeCaller& caller,
                              ServicePipeResponder& reply);
void migrateCommand(CQVLService& service, const MigrateRequest& m, const PipeCaller& caller,
                    ServicePipeResponder& reply);
void migrateConnectionCommand(CQVLService& service, const MigrateConnectionRequest& m, const PipeCaller& caller,
                              ServicePipeResponder& reply);
void inventoryCommand(CQVLService& service, const InventoryRequest& m, const PipeCaller& caller,
                      ServicePipeResponder& reply);
void execCommand(const ExecRequest& m, const PipeCaller& caller, ServicePipeResponder& reply);

}  // namespace client
