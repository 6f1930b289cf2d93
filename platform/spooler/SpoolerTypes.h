#pragma once
// Records, constants and result codes of the print spooler's client API
// (platform/spooler/Spooler.h). The records are C++ structs with the Windows
// field names; one struct holds the fields of every level of its kind and a
// call fills only those of the level it was asked for. Texts that Windows
// hands out as pointers which may be null are WStr (null or a UTF-16 text).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinError.h"

namespace platform::spooler {

// The Windows result codes the API returns most.
using win::ERROR_ACCESS_DENIED;
using win::ERROR_ALREADY_EXISTS;
using win::ERROR_BROKEN_PIPE;
using win::ERROR_FILE_NOT_FOUND;
using win::ERROR_INSUFFICIENT_BUFFER;
using win::ERROR_INVALID_DATA;
using win::ERROR_INVALID_FUNCTION;
using win::ERROR_INVALID_HANDLE;
using win::ERROR_INVALID_PARAMETER;
using win::ERROR_MOD_NOT_FOUND;
using win::ERROR_MORE_DATA;
using win::ERROR_NO_MORE_ITEMS;
using win::ERROR_NOT_SUPPORTED;
using win::ERROR_PROC_NOT_FOUND;
using win::ERROR_SUCCESS;
using win::WAIT_TIMEOUT;

// Result codes of this facility.
using win::ERROR_BUSY;
using win::ERROR_CANCELLED;
using win::ERROR_INVALID_ENVIRONMENT;
using win::ERROR_INVALID_FLAGS;
using win::ERROR_INVALID_LEVEL;
using win::ERROR_INVALID_PRIORITY;
using win::ERROR_INVALID_SEPARATOR_FILE;
using win::ERROR_NOT_FOUND;
using win::ERROR_NOT_READY;
using win::ERROR_OPERATION_ABORTED;
using win::ERROR_PRINT_CANCELLED;
using win::ERROR_PRINTER_DELETED;
using win::ERROR_SPL_NO_STARTDOC;
using win::RPC_S_SERVER_UNAVAILABLE;

// A text that may be null, as the pointer fields of the Windows records.
class WStr {
public:
    WStr() = default;
    WStr(std::nullptr_t) {}
    WStr(std::u16string s) : s_(std::move(s)), null_(false) {}
    WStr(std::u16string_view s) : s_(s), null_(false) {}
    WStr(const char16_t* s) : null_(s == nullptr) {
        if (s) s_ = s;
    }

    bool isNull() const { return null_; }
    // Null or "".
    bool empty() const { return s_.empty(); }
    // The text; "" when null.
    const std::u16string& str() const { return s_; }
    operator const std::u16string&() const { return s_; }
    std::u16string_view view() const { return s_; }
    // nullptr when null, as the Windows field would be.
    const char16_t* c_str() const { return null_ ? nullptr : s_.c_str(); }
    size_t size() const { return s_.size(); }

    friend bool operator==(const WStr& a, const WStr& b) { return a.null_ == b.null_ && a.s_ == b.s_; }
    friend bool operator==(const WStr& a, std::u16string_view b) { return !a.null_ && a.s_ == b; }
    friend bool operator==(const WStr& a, const std::u16string& b) { return !a.null_ && a.s_ == b; }
    friend bool operator==(const WStr& a, const char16_t* b) {
        return b ? (!a.null_ && a.s_ == b) : a.null_;
    }

private:
    std::u16string s_;
    bool null_ = true;
};

// SYSTEMTIME.
struct SystemTime {
    uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
    uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
    friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// DEVMODEW, the public part (220 bytes) plus the driver's private bytes.
// toBytes()/fromBytes() give the Windows byte layout (little-endian, field by
// field); dmSize is 220 and dmDriverExtra the size of driverExtra there.
struct DevMode {
    static constexpr uint16_t kPublicSize = 220;
    std::array<char16_t, 32> dmDeviceName{};
    uint16_t dmSpecVersion = 0x0401;
    uint16_t dmDriverVersion = 0;
    uint16_t dmSize = kPublicSize;
    uint16_t dmDriverExtra = 0;
    uint32_t dmFields = 0;
    // Printer part of the first union (display devices share these bytes).
    int16_t dmOrientation = 0, dmPaperSize = 0, dmPaperLength = 0, dmPaperWidth = 0;
    int16_t dmScale = 0, dmCopies = 0, dmDefaultSource = 0, dmPrintQuality = 0;
    int16_t dmColor = 0, dmDuplex = 0, dmYResolution = 0, dmTTOption = 0, dmCollate = 0;
    std::array<char16_t, 32> dmFormName{};
    uint16_t dmLogPixels = 0;
    uint32_t dmBitsPerPel = 0, dmPelsWidth = 0, dmPelsHeight = 0;
    uint32_t dmDisplayFlags = 0;  // also dmNup
    uint32_t dmDisplayFrequency = 0, dmICMMethod = 0, dmICMIntent = 0, dmMediaType = 0;
    uint32_t dmDitherType = 0, dmReserved1 = 0, dmReserved2 = 0, dmPanningWidth = 0, dmPanningHeight = 0;
    std::vector<uint8_t> driverExtra;

    // The name fields as texts (up to the first NUL) and setters that cut
    // to 31 characters.
    std::u16string deviceName() const;
    void setDeviceName(std::u16string_view name);
    std::u16string formName() const;
    void setFormName(std::u16string_view name);

    // Total size in bytes: dmSize + dmDriverExtra.
    uint32_t totalSize() const { return uint32_t(dmSize) + dmDriverExtra; }
    std::vector<uint8_t> toBytes() const;
    // Reads a DEVMODEW; false when the block is shorter than its dmSize +
    // dmDriverExtra or dmSize is below the fields read here (68 bytes).
    // Fields behind a smaller dmSize stay 0.
    [[nodiscard]] static bool fromBytes(const uint8_t* data, size_t size, DevMode& out);

    friend bool operator==(const DevMode&, const DevMode&) = default;
};

// dmFields bits.
constexpr uint32_t DM_ORIENTATION = 0x00000001;
constexpr uint32_t DM_PAPERSIZE = 0x00000002;
constexpr uint32_t DM_PAPERLENGTH = 0x00000004;
constexpr uint32_t DM_PAPERWIDTH = 0x00000008;
constexpr uint32_t DM_SCALE = 0x00000010;
constexpr uint32_t DM_POSITION = 0x00000020;
constexpr uint32_t DM_NUP = 0x00000040;
constexpr uint32_t DM_DISPLAYORIENTATION = 0x00000080;
constexpr uint32_t DM_COPIES = 0x00000100;
constexpr uint32_t DM_DEFAULTSOURCE = 0x00000200;
constexpr uint32_t DM_PRINTQUALITY = 0x00000400;
constexpr uint32_t DM_COLOR = 0x00000800;
constexpr uint32_t DM_DUPLEX = 0x00001000;
constexpr uint32_t DM_YRESOLUTION = 0x00002000;
constexpr uint32_t DM_TTOPTION = 0x00004000;
constexpr uint32_t DM_COLLATE = 0x00008000;
constexpr uint32_t DM_FORMNAME = 0x00010000;
constexpr uint32_t DM_LOGPIXELS = 0x00020000;
constexpr uint32_t DM_BITSPERPEL = 0x00040000;
constexpr uint32_t DM_PELSWIDTH = 0x00080000;
constexpr uint32_t DM_PELSHEIGHT = 0x00100000;
constexpr uint32_t DM_DISPLAYFLAGS = 0x00200000;
constexpr uint32_t DM_DISPLAYFREQUENCY = 0x00400000;
constexpr uint32_t DM_ICMMETHOD = 0x00800000;
constexpr uint32_t DM_ICMINTENT = 0x01000000;
constexpr uint32_t DM_MEDIATYPE = 0x02000000;
constexpr uint32_t DM_DITHERTYPE = 0x04000000;
constexpr uint32_t DM_PANNINGWIDTH = 0x08000000;
constexpr uint32_t DM_PANNINGHEIGHT = 0x10000000;
// Values.
constexpr int16_t DMORIENT_PORTRAIT = 1, DMORIENT_LANDSCAPE = 2;
constexpr int16_t DMPAPER_LETTER = 1, DMPAPER_A4 = 9;
constexpr int16_t DMCOLOR_MONOCHROME = 1, DMCOLOR_COLOR = 2;
constexpr int16_t DMDUP_SIMPLEX = 1, DMDUP_VERTICAL = 2, DMDUP_HORIZONTAL = 3;
constexpr int16_t DMCOLLATE_FALSE = 0, DMCOLLATE_TRUE = 1;
// DocumentProperties modes and result.
constexpr uint32_t DM_UPDATE = 1;
constexpr uint32_t DM_COPY = 2;
constexpr uint32_t DM_OUT_BUFFER = 2;
constexpr uint32_t DM_PROMPT = 4;
constexpr uint32_t DM_IN_PROMPT = 4;
constexpr uint32_t DM_MODIFY = 8;
constexpr uint32_t DM_IN_BUFFER = 8;
constexpr int32_t IDOK = 1;

// Access rights.
constexpr uint32_t SERVER_ACCESS_ADMINISTER = 0x00000001;
constexpr uint32_t SERVER_ACCESS_ENUMERATE = 0x00000002;
constexpr uint32_t PRINTER_ACCESS_ADMINISTER = 0x00000004;
constexpr uint32_t PRINTER_ACCESS_USE = 0x00000008;
constexpr uint32_t JOB_ACCESS_ADMINISTER = 0x00000010;
constexpr uint32_t JOB_ACCESS_READ = 0x00000020;
constexpr uint32_t PRINTER_ACCESS_MANAGE_LIMITED = 0x00000040;
constexpr uint32_t SPOOLER_DELETE = 0x00010000;
constexpr uint32_t SPOOLER_READ_CONTROL = 0x00020000;
constexpr uint32_t SPOOLER_WRITE_DAC = 0x00040000;
constexpr uint32_t SPOOLER_WRITE_OWNER = 0x00080000;
constexpr uint32_t SERVER_ALL_ACCESS = 0x000F0003;
constexpr uint32_t SERVER_READ = 0x00020002;
constexpr uint32_t SERVER_WRITE = 0x00020003;
constexpr uint32_t SERVER_EXECUTE = 0x00020002;
constexpr uint32_t PRINTER_ALL_ACCESS = 0x000F000C;
constexpr uint32_t PRINTER_READ = 0x00020008;
constexpr uint32_t PRINTER_WRITE = 0x00020008;
constexpr uint32_t PRINTER_EXECUTE = 0x00020008;
constexpr uint32_t JOB_ALL_ACCESS = 0x000F0030;
constexpr uint32_t JOB_READ = 0x00020020;
constexpr uint32_t JOB_WRITE = 0x00020010;
constexpr uint32_t JOB_EXECUTE = 0x00020010;

// EnumPrinters flags.
constexpr uint32_t PRINTER_ENUM_DEFAULT = 0x00000001;
constexpr uint32_t PRINTER_ENUM_LOCAL = 0x00000002;
constexpr uint32_t PRINTER_ENUM_CONNECTIONS = 0x00000004;
constexpr uint32_t PRINTER_ENUM_FAVORITE = 0x00000004;
constexpr uint32_t PRINTER_ENUM_NAME = 0x00000008;
constexpr uint32_t PRINTER_ENUM_REMOTE = 0x00000010;
constexpr uint32_t PRINTER_ENUM_SHARED = 0x00000020;
constexpr uint32_t PRINTER_ENUM_NETWORK = 0x00000040;
// PRINTER_INFO_1 Flags.
constexpr uint32_t PRINTER_ENUM_ICON8 = 0x00800000;

// Printer attributes.
constexpr uint32_t PRINTER_ATTRIBUTE_QUEUED = 0x00000001;
constexpr uint32_t PRINTER_ATTRIBUTE_DIRECT = 0x00000002;
constexpr uint32_t PRINTER_ATTRIBUTE_DEFAULT = 0x00000004;
constexpr uint32_t PRINTER_ATTRIBUTE_SHARED = 0x00000008;
constexpr uint32_t PRINTER_ATTRIBUTE_NETWORK = 0x00000010;
constexpr uint32_t PRINTER_ATTRIBUTE_HIDDEN = 0x00000020;
constexpr uint32_t PRINTER_ATTRIBUTE_LOCAL = 0x00000040;
constexpr uint32_t PRINTER_ATTRIBUTE_ENABLE_DEVQ = 0x00000080;
constexpr uint32_t PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS = 0x00000100;
constexpr uint32_t PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST = 0x00000200;
constexpr uint32_t PRINTER_ATTRIBUTE_WORK_OFFLINE = 0x00000400;
constexpr uint32_t PRINTER_ATTRIBUTE_ENABLE_BIDI = 0x00000800;
constexpr uint32_t PRINTER_ATTRIBUTE_RAW_ONLY = 0x00001000;
constexpr uint32_t PRINTER_ATTRIBUTE_PUBLISHED = 0x00002000;
// This spooler's own: every job of the printer is created held, paused with
// the reason kHeldForReleaseText, until someone who may administer the
// printer resumes it (a hooked printer's jobs wait for the print server).
constexpr uint32_t PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE = 0x40000000;
inline constexpr char16_t kHeldForReleaseText[] = u"Waiting for release by the print server";

// Printer status.
constexpr uint32_t PRINTER_STATUS_PAUSED = 0x00000001;
constexpr uint32_t PRINTER_STATUS_ERROR = 0x00000002;
constexpr uint32_t PRINTER_STATUS_PENDING_DELETION = 0x00000004;
constexpr uint32_t PRINTER_STATUS_OFFLINE = 0x00000080;
constexpr uint32_t PRINTER_STATUS_PRINTING = 0x00000400;

// SetPrinter commands.
constexpr uint32_t PRINTER_CONTROL_PAUSE = 1;
constexpr uint32_t PRINTER_CONTROL_RESUME = 2;
constexpr uint32_t PRINTER_CONTROL_PURGE = 3;
constexpr uint32_t PRINTER_CONTROL_SET_STATUS = 4;

// SetJob commands.
constexpr uint32_t JOB_CONTROL_PAUSE = 1;
constexpr uint32_t JOB_CONTROL_RESUME = 2;
constexpr uint32_t JOB_CONTROL_CANCEL = 3;
constexpr uint32_t JOB_CONTROL_RESTART = 4;
constexpr uint32_t JOB_CONTROL_DELETE = 5;
constexpr uint32_t JOB_CONTROL_SENT_TO_PRINTER = 6;
constexpr uint32_t JOB_CONTROL_LAST_PAGE_EJECTED = 7;

// Job status.
constexpr uint32_t JOB_STATUS_PAUSED = 0x00000001;
constexpr uint32_t JOB_STATUS_ERROR = 0x00000002;
constexpr uint32_t JOB_STATUS_DELETING = 0x00000004;
constexpr uint32_t JOB_STATUS_SPOOLING = 0x00000008;
constexpr uint32_t JOB_STATUS_PRINTING = 0x00000010;
constexpr uint32_t JOB_STATUS_OFFLINE = 0x00000020;
constexpr uint32_t JOB_STATUS_PAPEROUT = 0x00000040;
constexpr uint32_t JOB_STATUS_PRINTED = 0x00000080;
constexpr uint32_t JOB_STATUS_DELETED = 0x00000100;
constexpr uint32_t JOB_STATUS_BLOCKED_DEVQ = 0x00000200;
constexpr uint32_t JOB_STATUS_USER_INTERVENTION = 0x00000400;
constexpr uint32_t JOB_STATUS_RESTART = 0x00000800;
constexpr uint32_t JOB_STATUS_COMPLETE = 0x00001000;

constexpr uint32_t NO_PRIORITY = 0;
constexpr uint32_t MIN_PRIORITY = 1;
constexpr uint32_t MAX_PRIORITY = 99;
constexpr uint32_t DEF_PRIORITY = 1;

// Port types (PORT_INFO_2 fPortType).
constexpr uint32_t PORT_TYPE_WRITE = 0x1;
constexpr uint32_t PORT_TYPE_READ = 0x2;
constexpr uint32_t PORT_TYPE_REDIRECTED = 0x4;
constexpr uint32_t PORT_TYPE_NET_ATTACHED = 0x8;

// AddPrinterDriverEx flags.
constexpr uint32_t APD_STRICT_UPGRADE = 0x00000001;
constexpr uint32_t APD_STRICT_DOWNGRADE = 0x00000002;
constexpr uint32_t APD_COPY_ALL_FILES = 0x00000004;
constexpr uint32_t APD_COPY_NEW_FILES = 0x00000008;
constexpr uint32_t APD_COPY_FROM_DIRECTORY = 0x00000010;
// DeletePrinterDriverEx flags.
constexpr uint32_t DPD_DELETE_UNUSED_FILES = 0x00000001;
constexpr uint32_t DPD_DELETE_SPECIFIC_VERSION = 0x00000002;
constexpr uint32_t DPD_DELETE_ALL_FILES = 0x00000004;

// Security information flags of the printer security calls.
constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
constexpr uint32_t SACL_SECURITY_INFORMATION = 0x8;

// The environment of this machine's drivers and print processors.
inline constexpr char16_t kEnvironment[] = u"Windows x64";

// PRINTER_INFO_1/2/3/4/5/7/8/9.
struct PrinterInfo {
    // Level 1.
    uint32_t Flags = 0;
    WStr pDescription;
    WStr pName;
    // Levels 2, 4, 5 (level 1 uses pComment too).
    WStr pServerName;
    WStr pPrinterName;
    WStr pShareName;
    WStr pPortName;
    WStr pDriverName;
    WStr pComment;
    WStr pLocation;
    std::optional<DevMode> pDevMode;  // levels 2, 8 (global), 9 (per user)
    WStr pSepFile;
    WStr pPrintProcessor;
    WStr pDatatype;
    WStr pParameters;
    WStr pSecurityDescriptor;  // levels 2 and 3, as SDDL text
    uint32_t Attributes = 0;
    uint32_t Priority = 0;
    uint32_t DefaultPriority = 0;
    uint32_t StartTime = 0;
    uint32_t UntilTime = 0;
    uint32_t Status = 0;
    uint32_t cJobs = 0;
    uint32_t AveragePPM = 0;
    // Level 5.
    uint32_t DeviceNotSelectedTimeout = 0;
    uint32_t TransmissionRetryTimeout = 0;
    // Level 7.
    WStr pszObjectGUID;
    uint32_t dwAction = 0;
};

// The ports of a printer's port list "A, B": blanks around each name
// trimmed, empty entries dropped.
std::vector<std::u16string> splitPorts(std::u16string_view ports);

// JOB_INFO_1/2/3.
struct JobInfo {
    uint32_t JobId = 0;
    WStr pPrinterName;
    WStr pMachineName;
    WStr pUserName;
    WStr pDocument;
    WStr pNotifyName;  // level 2
    WStr pDatatype;
    WStr pPrintProcessor;  // level 2
    WStr pParameters;      // level 2
    WStr pDriverName;      // level 2
    std::optional<DevMode> pDevMode;  // level 2
    WStr pStatus;
    WStr pSecurityDescriptor;  // level 2 (SDDL)
    uint32_t Status = 0;
    uint32_t Priority = 0;
    uint32_t Position = 0;
    uint32_t StartTime = 0;  // level 2
    uint32_t UntilTime = 0;  // level 2
    uint32_t TotalPages = 0;
    uint32_t Size = 0;  // level 2
    SystemTime Submitted;
    uint32_t Time = 0;  // level 2
    uint32_t PagesPrinted = 0;
    // Level 3.
    uint32_t NextJobId = 0;
    uint32_t Reserved = 0;
    // Beyond the Windows records: the owner's identity, as the spooler saw
    // it when the job was created.
    uint32_t ownerUid = 0;
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
};

// DRIVER_INFO_1/2/3/4/5/6/8.
struct DriverInfo {
    uint32_t cVersion = 3;
    WStr pName;
    WStr pEnvironment;
    WStr pDriverPath;
    WStr pDataFile;
    WStr pConfigFile;
    WStr pHelpFile;
    std::vector<std::u16string> pDependentFiles;  // REG_MULTI_SZ list
    WStr pMonitorName;
    WStr pDefaultDataType;
    std::vector<std::u16string> pszzPreviousNames;
    uint64_t ftDriverDate = 0;  // FILETIME
    uint64_t dwlDriverVersion = 0;
    WStr pszMfgName;
    WStr pszOEMUrl;
    WStr pszHardwareID;
    WStr pszProvider;
};

// PORT_INFO_1/2.
struct PortInfo {
    WStr pName;  // level 1
    WStr pPortName;  // level 2
    WStr pMonitorName;
    WStr pDescription;
    uint32_t fPortType = 0;
    uint32_t Reserved = 0;
};

// MONITOR_INFO_1/2.
struct MonitorInfo {
    WStr pName;
    WStr pEnvironment;  // level 2
    WStr pDLLName;      // level 2
};

// PRINTPROCESSOR_INFO_1 and DATATYPES_INFO_1.
struct NameInfo {
    WStr pName;
};

// DOC_INFO_1 (StartDocPrinter).
struct DocInfo {
    WStr pDocName;
    WStr pOutputFile;
    WStr pDatatype;
};

// PRINTER_DEFAULTS (OpenPrinter).
struct PrinterDefaults {
    WStr pDatatype;
    std::optional<DevMode> pDevMode;
    uint32_t DesiredAccess = 0;
};

// Change notifications.
constexpr uint32_t PRINTER_CHANGE_ADD_PRINTER = 0x00000001;
constexpr uint32_t PRINTER_CHANGE_SET_PRINTER = 0x00000002;
constexpr uint32_t PRINTER_CHANGE_DELETE_PRINTER = 0x00000004;
constexpr uint32_t PRINTER_CHANGE_FAILED_CONNECTION_PRINTER = 0x00000008;
constexpr uint32_t PRINTER_CHANGE_PRINTER = 0x000000FF;
constexpr uint32_t PRINTER_CHANGE_ADD_JOB = 0x00000100;
constexpr uint32_t PRINTER_CHANGE_SET_JOB = 0x00000200;
constexpr uint32_t PRINTER_CHANGE_DELETE_JOB = 0x00000400;
constexpr uint32_t PRINTER_CHANGE_WRITE_JOB = 0x00000800;
constexpr uint32_t PRINTER_CHANGE_JOB = 0x0000FF00;
constexpr uint32_t PRINTER_CHANGE_ADD_PORT = 0x00100000;
constexpr uint32_t PRINTER_CHANGE_CONFIGURE_PORT = 0x00200000;
constexpr uint32_t PRINTER_CHANGE_DELETE_PORT = 0x00400000;
constexpr uint32_t PRINTER_CHANGE_PORT = 0x00700000;
constexpr uint32_t PRINTER_CHANGE_ADD_PRINT_PROCESSOR = 0x01000000;
constexpr uint32_t PRINTER_CHANGE_DELETE_PRINT_PROCESSOR = 0x04000000;
constexpr uint32_t PRINTER_CHANGE_PRINT_PROCESSOR = 0x07000000;
constexpr uint32_t PRINTER_CHANGE_ADD_PRINTER_DRIVER = 0x10000000;
constexpr uint32_t PRINTER_CHANGE_SET_PRINTER_DRIVER = 0x20000000;
constexpr uint32_t PRINTER_CHANGE_DELETE_PRINTER_DRIVER = 0x40000000;
constexpr uint32_t PRINTER_CHANGE_PRINTER_DRIVER = 0x70000000;
constexpr uint32_t PRINTER_CHANGE_TIMEOUT = 0x80000000;
constexpr uint32_t PRINTER_CHANGE_ALL = 0x7777FFFF;

constexpr uint16_t PRINTER_NOTIFY_TYPE = 0;
constexpr uint16_t JOB_NOTIFY_TYPE = 1;
constexpr uint32_t PRINTER_NOTIFY_OPTIONS_REFRESH = 0x01;
constexpr uint32_t PRINTER_NOTIFY_INFO_DISCARDED = 0x01;

constexpr uint16_t PRINTER_NOTIFY_FIELD_SERVER_NAME = 0x00;
constexpr uint16_t PRINTER_NOTIFY_FIELD_PRINTER_NAME = 0x01;
constexpr uint16_t PRINTER_NOTIFY_FIELD_SHARE_NAME = 0x02;
constexpr uint16_t PRINTER_NOTIFY_FIELD_PORT_NAME = 0x03;
constexpr uint16_t PRINTER_NOTIFY_FIELD_DRIVER_NAME = 0x04;
constexpr uint16_t PRINTER_NOTIFY_FIELD_COMMENT = 0x05;
constexpr uint16_t PRINTER_NOTIFY_FIELD_LOCATION = 0x06;
constexpr uint16_t PRINTER_NOTIFY_FIELD_ATTRIBUTES = 0x0D;
constexpr uint16_t PRINTER_NOTIFY_FIELD_PRIORITY = 0x0E;
constexpr uint16_t PRINTER_NOTIFY_FIELD_STATUS = 0x12;
constexpr uint16_t PRINTER_NOTIFY_FIELD_CJOBS = 0x14;

constexpr uint16_t JOB_NOTIFY_FIELD_PRINTER_NAME = 0x00;
constexpr uint16_t JOB_NOTIFY_FIELD_MACHINE_NAME = 0x01;
constexpr uint16_t JOB_NOTIFY_FIELD_PORT_NAME = 0x02;
constexpr uint16_t JOB_NOTIFY_FIELD_USER_NAME = 0x03;
constexpr uint16_t JOB_NOTIFY_FIELD_NOTIFY_NAME = 0x04;
constexpr uint16_t JOB_NOTIFY_FIELD_DATATYPE = 0x05;
constexpr uint16_t JOB_NOTIFY_FIELD_PRINT_PROCESSOR = 0x06;
constexpr uint16_t JOB_NOTIFY_FIELD_PARAMETERS = 0x07;
constexpr uint16_t JOB_NOTIFY_FIELD_DRIVER_NAME = 0x08;
constexpr uint16_t JOB_NOTIFY_FIELD_DEVMODE = 0x09;
constexpr uint16_t JOB_NOTIFY_FIELD_STATUS = 0x0A;
constexpr uint16_t JOB_NOTIFY_FIELD_STATUS_STRING = 0x0B;
constexpr uint16_t JOB_NOTIFY_FIELD_SECURITY_DESCRIPTOR = 0x0C;
constexpr uint16_t JOB_NOTIFY_FIELD_DOCUMENT = 0x0D;
constexpr uint16_t JOB_NOTIFY_FIELD_PRIORITY = 0x0E;
constexpr uint16_t JOB_NOTIFY_FIELD_POSITION = 0x0F;
constexpr uint16_t JOB_NOTIFY_FIELD_SUBMITTED = 0x10;
constexpr uint16_t JOB_NOTIFY_FIELD_START_TIME = 0x11;
constexpr uint16_t JOB_NOTIFY_FIELD_UNTIL_TIME = 0x12;
constexpr uint16_t JOB_NOTIFY_FIELD_TIME = 0x13;
constexpr uint16_t JOB_NOTIFY_FIELD_TOTAL_PAGES = 0x14;
constexpr uint16_t JOB_NOTIFY_FIELD_PAGES_PRINTED = 0x15;
constexpr uint16_t JOB_NOTIFY_FIELD_TOTAL_BYTES = 0x16;
constexpr uint16_t JOB_NOTIFY_FIELD_BYTES_PRINTED = 0x17;

// PRINTER_NOTIFY_OPTIONS_TYPE and PRINTER_NOTIFY_OPTIONS.
struct PrinterNotifyOptionsType {
    uint16_t Type = 0;
    std::vector<uint16_t> Fields;
};
struct PrinterNotifyOptions {
    uint32_t Version = 2;
    uint32_t Flags = 0;
    std::vector<PrinterNotifyOptionsType> Types;
};

// PRINTER_NOTIFY_INFO_DATA: a number field carries adwData, a text field
// carries text (isText true).
struct PrinterNotifyInfoData {
    uint16_t Type = 0;
    uint16_t Field = 0;
    uint32_t Id = 0;  // the job id for JOB_NOTIFY_TYPE
    uint32_t adwData[2] = {0, 0};
    bool isText = false;
    std::u16string text;
};

// PRINTER_NOTIFY_INFO.
struct PrinterNotifyInfo {
    uint32_t Version = 2;
    uint32_t Flags = 0;
    std::vector<PrinterNotifyInfoData> aData;
};

// Byte sizes that the size protocol reports: the Windows record of the
// level (64-bit layout) plus 2 x (characters + 1) for every text that is not
// null, plus the device mode and security descriptor bytes it carries.
uint32_t recordSize(const PrinterInfo& info, uint32_t level);
uint32_t recordSize(const JobInfo& info, uint32_t level);
uint32_t recordSize(const DriverInfo& info, uint32_t level);
uint32_t recordSize(const PortInfo& info, uint32_t level);
uint32_t recordSize(const MonitorInfo& info, uint32_t level);
uint32_t recordSize(const NameInfo& info, uint32_t level);
// The fixed part of a level's record; 0 for a level the kind does not have.
uint32_t printerRecordFixedSize(uint32_t level);
uint32_t jobRecordFixedSize(uint32_t level);
uint32_t driverRecordFixedSize(uint32_t level);
uint32_t portRecordFixedSize(uint32_t level);
uint32_t monitorRecordFixedSize(uint32_t level);

}  // namespace platform::spooler
