// The run's steps that the queue utilities carry out: the printer port
// migration, the product ports of a first start and the purge of a
// printer's jobs at stop. Built into quorvelsrv when the queue utilities
// are part of the build.
#include "service/core/base/ServiceThreads.h"
#include "service/queues/printers/PortKinds.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueuePorts.h"

namespace {

const bool registered = [] {
    client::ServiceHooks& hooks = client::serviceHooks();
    if (!hooks.migratePrinters)
        hooks.migratePrinters = [](uint8_t logFlags, uint8_t followPrint, client::PortKindSelector from,
                                   client::PortKindSelector to) {
            PortKind fromKind;
            fromKind.type = from.type;
            fromKind.filter = from.filter;
            PortKind toKind;
            toKind.type = to.type;
            toKind.filter = to.filter;
            CPrinterMigrator(logFlags, followPrint).Migrate(fromKind, toKind);
        };
    if (!hooks.addProductPort)
        hooks.addProductPort = [](const std::u16string& queueUuid) {
            platform::spooler::PortInfo info;
            info.pName = queueUuid;
            return addPortExW(u"", 1, info, u"Quorvel") != 0;
        };
    if (!hooks.purgePrinter) hooks.purgePrinter = [](const std::u16string& printer) { return purgePrinter(printer); };
    return true;
}();

}  // namespace
