#pragma once
// The client side of the service pipe: send one request and read its reply,
// the request builders of the shared client, and the command executor of the
// command-line program (one request per command, the result as a text).
//
// A request is one pipe message: u32 type, then (for most types) a u8 wait
// flag, then the type's fields; a reply is u8 result code, u32 text byte
// count, the UTF-16LE text with its 0 unit. Every layout is written and read
// by ServicePipeMessages.h.
//
// On failure: every send reports in its result (false, SERVICE_PIPE_NO_REPLY
// with an empty text); nothing throws beyond running out of memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/src/pipe/ServicePipeMessages.h"

inline constexpr char16_t kServicePipeName[] = u"\\\\.\\pipe\\Quorvel9593F674-2B93-4aa2-A302-EB33E905188A";
inline constexpr size_t kServicePipeReplyBuffer = 4096;
// How long a client waits for a free instance before it tries again.
inline constexpr uint32_t kServicePipeBusyWaitMs = 20000;

// Result codes of a reply, and those the client sets itself.
enum ServicePipeResult : uint8_t {
    SERVICE_PIPE_NO_REPLY = 0,  // pipe error, or no reply read
    SERVICE_PIPE_SUCCEEDED = 1,
    SERVICE_PIPE_FAILED = 2,
    SERVICE_PIPE_CONFIG_NOT_SET = 3,
    SERVICE_PIPE_NO_SERVER_CONTACT = 4,
    SERVICE_PIPE_UNAUTHORIZED = 5,
    SERVICE_PIPE_IGNORE = 6,
    SERVICE_PIPE_NO_SUCH_LOCAL_QUEUE = 7,
    SERVICE_PIPE_ALREADY_HOOKED = 8,
    SERVICE_PIPE_ALREADY_INSTALLED = 9,
    SERVICE_PIPE_PRINTER_NAME_EXISTS = 10,
    SERVICE_PIPE_NO_DRIVER = 11,
    SERVICE_PIPE_DISABLED_ON_SERVER = 12,
    SERVICE_PIPE_NO_SUCH_QUEUE = 13,
    SERVICE_PIPE_REPLY_UNREADABLE = 14,  // set by the client
    SERVICE_PIPE_CLIENT_TOO_OLD = 16,
    SERVICE_PIPE_WRONG_SERVER_UUID = 17,
    // Set by the client: the printer inventory could not be taken.
    SERVICE_PIPE_INVENTORY_UNAVAILABLE = 253,
    // Set by the client: the request is longer than the service reads.
    SERVICE_PIPE_REQUEST_TOO_LARGE = 254,
};

// Sends one request and, when the service answers it, reads the reply: result
// code byte 0, text from byte 5 to its 0 unit. True when the request was
// written (and any reply read or found missing: code 14, empty text). False
// with code 0 when the pipe cannot be opened or written or the request is
// shorter than its type, and with code SERVICE_PIPE_REQUEST_TOO_LARGE (nothing
// sent) for a request of more than 4096 bytes, which the service would drop.
bool sendServicePipeRequest(const uint8_t* request, size_t length, uint8_t& resultCode, std::u16string& replyText);

// The raw exchange for callers with their own reply format (the pre-spool
// check): sends the request and, when expectReply, reads one reply message of
// at most 4096 bytes into `reply`. The platform result code (0 on success);
// a missing reply gives 0 with an empty `reply`.
uint32_t exchangeServicePipeMessage(const uint8_t* request, size_t length, bool expectReply,
                                    std::vector<uint8_t>& reply);

// What the executor takes from the workstation: the user's default printer
// and the printer inventory (enumeration flags 4, every selection on).
struct ServicePipeSources {
    std::function<std::u16string()> defaultPrinter;
    std::function<std::optional<std::vector<InventoryPrinter>>()> inventory;
};
void setServicePipeSources(ServicePipeSources sources);

// The command executor's record.
struct ServiceCommand {
    uint8_t resultCode = 0;
    std::optional<std::u16string> resultText;
    std::u16string queueName;
    std::u16string queueUuid;
    std::u16string printerName;
    uint8_t allLocal = 0;
    uint8_t all = 0;
    uint8_t migrateNormal = 0;
    uint8_t migrateProductPrinters = 0;
    std::optional<std::u16string> replyText;
    std::array<std::u16string, 10> connectionTexts;
    uint16_t connectionNumber = 0;
    std::u16string connectionExtraText;
    uint8_t connectionFlag = 0;
    std::optional<std::u16string> installedName;
    uint8_t autoHook = 0;
    std::u16string execText1, execText2;
    uint32_t daysOld = 0;
    uint8_t noAutoDelete = 0;
    uint8_t cleanupRegistry = 0, cleanupInstalledDrivers = 0, cleanupCachedDrivers = 0;
    std::u16string installText;
};

// The request of that type built from the record (empty for the types the
// executor does not send). user and domain are those of the logged-on user;
// defaultPrinter is used by types 6 and 7, inventory by type 9.
std::vector<uint8_t> buildServiceCommandRequest(uint32_t type, uint8_t wait, const ServiceCommand& command,
                                                const std::u16string& user, const std::u16string& domain,
                                                const std::u16string& defaultPrinter,
                                                const std::vector<InventoryPrinter>& inventory);

// The text for the user of a command's result code.
std::u16string serviceCommandResultText(uint32_t type, uint8_t code, const ServiceCommand& command,
                                        const std::u16string& replyText);

// Builds and sends the request of that type (0, 2 to 9, 12, 13, 16, 24) and
// stores resultCode, resultText and replyText (and installedName for an
// install) where present. Any other type sends nothing and changes nothing.
void executeServiceCommand(uint32_t type, uint8_t wait, ServiceCommand& command);

// Shorter entry points: the texts and flags a command uses; every other field
// empty or 0. They return the result code and the result text.
uint8_t requestServiceCommand(uint32_t type, uint8_t wait, std::u16string queueName, std::u16string queueUuid,
                              std::u16string printerName, std::u16string& resultText);
// For hook, unhook and update: the printer and the allLocal, all and autoHook flags.
uint8_t requestServiceCommandFlags(uint32_t type, uint8_t wait, std::u16string printerName, uint8_t allLocal,
                                   uint8_t all, uint8_t autoHook, std::u16string& resultText);

// The requests the tray program sends. buildReinstallQueueRequest is false
// when the request is longer than the service reads (`out` still holds it).
bool buildReinstallQueueRequest(uint8_t wait, const std::u16string& queueUuid, const std::u16string& currentLocalName,
                                const std::u16string& ip, const std::u16string& lprName, const std::u16string& model,
                                uint32_t port, uint32_t followPrint, uint32_t networkPrintProtocol,
                                uint32_t secureMethod, const std::u16string& uri, std::vector<uint8_t>& out);
bool buildReinstallPrintersDeleteRequest(std::vector<uint8_t>& out, uint8_t wait, const std::u16string& queueUuid);
bool buildRedundancySyncRequest(std::vector<uint8_t>& out, uint8_t wait);
