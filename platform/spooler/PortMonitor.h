/*
 * The port-monitor interface of the print spooler (spoolerd).
 *
 * A port monitor is a shared library that the spooler loads by absolute path
 * (the monitor's registry value "Driver" under
 * HKLM "SYSTEM\CurrentControlSet\Control\Print\Monitors\<name>"; a bare file
 * name there means the system folder, C:\Windows\System32). The library
 * exports one of two C entry points:
 *
 *   MONITOR2*  InitializePrintMonitor2(MONITORINIT* init, PM_HANDLE* hMonitor);
 *   MONITOREX* InitializePrintMonitor(char16_t* registryRoot);
 *
 * InitializePrintMonitor2 is used when present. The tables stay owned by the
 * library and must stay valid until the library is unloaded.
 *
 * How the spooler calls a monitor:
 *  - Every monitor runs in a host process of its own, started by spoolerd;
 *    the spooler's threads call the entries on threads of that process, any
 *    number at the same time (entries that share state must lock).
 *  - A job runs: OpenPort(port) -> StartDocPort -> WritePort (in chunks, up
 *    to 4 MiB each; WritePortFromFile instead where the library exports it,
 *    see below) -> EndDocPort -> ClosePort, all on behalf of the job's
 *    owner: the calling thread acts as the owner (platform/security's
 *    impersonation, so HKEY_CURRENT_USER is the owner's hive) and
 *    platform::spooler::currentJobOwner() gives the owner's session and logon
 *    ids.
 *  - StartDocPort returning FALSE: the port is closed and the job is tried
 *    again later, unless it was deleted meanwhile. WritePort returning FALSE
 *    (or writing nothing): the job shows JOB_STATUS_ERROR and the rest of the
 *    chunk is offered again after the retry delay. EndDocPort returning
 *    FALSE fails the job the same way: it stays, to be printed again. A job
 *    deleted or restarted while printing gets EndDocPort and ClosePort at
 *    once.
 *  - The entries may call the spooler's client API (platform/spooler/
 *    Spooler.h: OpenPrinter, GetJob, SetJob ...), also for the job being
 *    printed, from inside the call.
 *  - EnumPorts fills the buffer the Windows way: the records from the start of
 *    the buffer, their texts (UTF-16 with NUL) anywhere in the rest of it,
 *    pointers pointing into the buffer; it reports the bytes needed and fails
 *    with ERROR_INSUFFICIENT_BUFFER (122, set with pm_set_last_error) when the
 *    buffer is too small. pMonitorName of PORT_INFO_2W is what the monitor
 *    reports (the Standard TCP/IP monitor reports "TCPMON.DLL").
 *  - XcvOpenPort gets the port name for an OpenPrinter(",XcvPort <port>")
 *    and NULL for OpenPrinter(",XcvMonitor <monitor>"); GrantedAccess is the
 *    access granted to that handle (SERVER_ACCESS_ADMINISTER = 1 when the
 *    caller may administer the server). XcvDataPort returns a Windows result
 *    code, which the caller of XcvData receives as its status.
 *  - A monitor that crashes or hangs (a call outliving the spooler's
 *    watchdog time) ends its host process; the spooler starts the host
 *    again and retries the jobs it was printing.
 *
 * Functions that return PM_BOOL set the thread's last error on failure with
 * pm_set_last_error(), which the host process provides.
 *
 * Wide texts are UTF-16 (char16_t). BOOL is int32_t (TRUE 1, FALSE 0);
 * DWORD is uint32_t; handles are opaque pointers.
 */
#ifndef QUORVEL_PLATFORM_SPOOLER_PORTMONITOR_H
#define QUORVEL_PLATFORM_SPOOLER_PORTMONITOR_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PM_BOOL;
typedef void* PM_HANDLE;
typedef void* PM_HKEY;

#define PM_TRUE 1
#define PM_FALSE 0

/* PORT_INFO_1W and PORT_INFO_2W as EnumPorts writes them. */
typedef struct PORT_INFO_1W {
    char16_t* pName;
} PORT_INFO_1W;

typedef struct PORT_INFO_2W {
    char16_t* pPortName;
    char16_t* pMonitorName;
    char16_t* pDescription;
    uint32_t fPortType;
    uint32_t Reserved;
} PORT_INFO_2W;

/* DOC_INFO_1W, the document information of StartDocPort at level 1. */
typedef struct DOC_INFO_1W {
    char16_t* pDocName;
    char16_t* pOutputFile;
    char16_t* pDatatype;
} DOC_INFO_1W;

/* COMMTIMEOUTS of SetPortTimeOuts. */
typedef struct PM_COMMTIMEOUTS {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
} PM_COMMTIMEOUTS;

/* Registry access rooted at the monitor's key
 * ("SYSTEM\CurrentControlSet\Control\Print\Monitors\<name>"). Every function
 * returns a Windows result code (0 success, 2 not found, 234 more data ...).
 * Sizes of names are in characters, of data in bytes. */
typedef struct MONITORREG {
    uint32_t cbSize;
    int32_t (*fpCreateKey)(PM_HKEY hcKey, const char16_t* pszSubKey, uint32_t dwOptions, uint32_t samDesired,
                           void* pSecurityAttributes, PM_HKEY* phckResult, uint32_t* pdwDisposition,
                           PM_HANDLE hSpooler);
    int32_t (*fpOpenKey)(PM_HKEY hcKey, const char16_t* pszSubKey, uint32_t samDesired, PM_HKEY* phkResult,
                         PM_HANDLE hSpooler);
    int32_t (*fpCloseKey)(PM_HKEY hcKey, PM_HANDLE hSpooler);
    int32_t (*fpDeleteKey)(PM_HKEY hcKey, const char16_t* pszSubKey, PM_HANDLE hSpooler);
    int32_t (*fpEnumKey)(PM_HKEY hcKey, uint32_t dwIndex, char16_t* pszName, uint32_t* pcchName,
                         uint64_t* pftLastWriteTime, PM_HANDLE hSpooler);
    int32_t (*fpQueryInfoKey)(PM_HKEY hcKey, uint32_t* pcSubKeys, uint32_t* pcbKey, uint32_t* pcValues,
                              uint32_t* pcbValue, uint32_t* pcbData, uint32_t* pcbSecurityDescriptor,
                              uint64_t* pftLastWriteTime, PM_HANDLE hSpooler);
    int32_t (*fpSetValue)(PM_HKEY hcKey, const char16_t* pszValue, uint32_t dwType, const uint8_t* pData,
                          uint32_t cbData, PM_HANDLE hSpooler);
    int32_t (*fpDeleteValue)(PM_HKEY hcKey, const char16_t* pszValue, PM_HANDLE hSpooler);
    int32_t (*fpEnumValue)(PM_HKEY hcKey, uint32_t dwIndex, char16_t* pszValue, uint32_t* pcbValue,
                           uint32_t* pType, uint8_t* pData, uint32_t* pcbData, PM_HANDLE hSpooler);
    int32_t (*fpQueryValue)(PM_HKEY hcKey, const char16_t* pszValue, uint32_t* pType, uint8_t* pData,
                            uint32_t* pcbData, PM_HANDLE hSpooler);
} MONITORREG;

/* What InitializePrintMonitor2 receives. hckRegistryRoot is the monitor's
 * key for the MONITORREG functions; hSpooler is passed back to them. */
typedef struct MONITORINIT {
    uint32_t cbSize;
    PM_HANDLE hSpooler;
    PM_HKEY hckRegistryRoot;
    MONITORREG* pMonitorReg;
    PM_BOOL bLocal;
    const char16_t* pszServerName;
} MONITORINIT;

struct MONITOR2;

/* The entry table of InitializePrintMonitor2: cbSize, then 22 entries
 * (sizeof(MONITOR2) is 184 here). Entries the monitor does not offer are
 * NULL. */
typedef struct MONITOR2 {
    uint32_t cbSize;
    PM_BOOL (*pfnEnumPorts)(PM_HANDLE hMonitor, char16_t* pName, uint32_t Level, uint8_t* pPorts, uint32_t cbBuf,
                            uint32_t* pcbNeeded, uint32_t* pcReturned);
    PM_BOOL (*pfnOpenPort)(PM_HANDLE hMonitor, char16_t* pName, PM_HANDLE* pHandle);
    PM_BOOL (*pfnOpenPortEx)(PM_HANDLE hMonitor, PM_HANDLE hMonitorPort, char16_t* pPortName,
                             char16_t* pPrinterName, PM_HANDLE* pHandle, struct MONITOR2* pMonitor2);
    PM_BOOL (*pfnStartDocPort)(PM_HANDLE hPort, char16_t* pPrinterName, uint32_t JobId, uint32_t Level,
                               uint8_t* pDocInfo);
    PM_BOOL (*pfnWritePort)(PM_HANDLE hPort, uint8_t* pBuffer, uint32_t cbBuf, uint32_t* pcbWritten);
    PM_BOOL (*pfnReadPort)(PM_HANDLE hPort, uint8_t* pBuffer, uint32_t cbBuffer, uint32_t* pcbRead);
    PM_BOOL (*pfnEndDocPort)(PM_HANDLE hPort);
    PM_BOOL (*pfnClosePort)(PM_HANDLE hPort);
    PM_BOOL (*pfnAddPort)(PM_HANDLE hMonitor, char16_t* pName, void* hWnd, char16_t* pMonitorName);
    PM_BOOL (*pfnAddPortEx)(PM_HANDLE hMonitor, char16_t* pName, uint32_t Level, uint8_t* lpBuffer,
                            char16_t* lpMonitorName);
    PM_BOOL (*pfnConfigurePort)(PM_HANDLE hMonitor, char16_t* pName, void* hWnd, char16_t* pPortName);
    PM_BOOL (*pfnDeletePort)(PM_HANDLE hMonitor, char16_t* pName, void* hWnd, char16_t* pPortName);
    PM_BOOL (*pfnGetPrinterDataFromPort)(PM_HANDLE hPort, uint32_t ControlID, char16_t* pValueName,
                                         char16_t* lpInBuffer, uint32_t cbInBuffer, char16_t* lpOutBuffer,
                                         uint32_t cbOutBuffer, uint32_t* lpcbReturned);
    PM_BOOL (*pfnSetPortTimeOuts)(PM_HANDLE hPort, PM_COMMTIMEOUTS* lpCTO, uint32_t reserved);
    PM_BOOL (*pfnXcvOpenPort)(PM_HANDLE hMonitor, const char16_t* pszObject, uint32_t GrantedAccess,
                              PM_HANDLE* phXcv);
    uint32_t (*pfnXcvDataPort)(PM_HANDLE hXcv, const char16_t* pszDataName, uint8_t* pInputData,
                               uint32_t cbInputData, uint8_t* pOutputData, uint32_t cbOutputData,
                               uint32_t* pcbOutputNeeded);
    PM_BOOL (*pfnXcvClosePort)(PM_HANDLE hXcv);
    void (*pfnShutdown)(PM_HANDLE hMonitor);
    uint32_t (*pfnSendRecvBidiDataFromPort)(PM_HANDLE hPort, uint32_t dwAccessBit, const char16_t* pAction,
                                            void* pReqData, void** ppResData);
    uint32_t (*pfnNotifyUsedPorts)(PM_HANDLE hMonitor, uint32_t cPorts, const char16_t** ppszPorts);
    uint32_t (*pfnNotifyUnusedPorts)(PM_HANDLE hMonitor, uint32_t cPorts, const char16_t** ppszPorts);
    uint32_t (*pfnPowerEvent)(PM_HANDLE hMonitor, uint32_t event, void* pSettings);
} MONITOR2;

struct MONITOR;

/* The older table (14 entries, no monitor handle), inside MONITOREX whose
 * dwMonitorSize is sizeof(MONITOR), 112 here. */
typedef struct MONITOR {
    PM_BOOL (*pfnEnumPorts)(char16_t* pName, uint32_t Level, uint8_t* pPorts, uint32_t cbBuf, uint32_t* pcbNeeded,
                            uint32_t* pcReturned);
    PM_BOOL (*pfnOpenPort)(char16_t* pName, PM_HANDLE* pHandle);
    PM_BOOL (*pfnOpenPortEx)(char16_t* pPortName, char16_t* pPrinterName, PM_HANDLE* pHandle,
                             struct MONITOR* pMonitor);
    PM_BOOL (*pfnStartDocPort)(PM_HANDLE hPort, char16_t* pPrinterName, uint32_t JobId, uint32_t Level,
                               uint8_t* pDocInfo);
    PM_BOOL (*pfnWritePort)(PM_HANDLE hPort, uint8_t* pBuffer, uint32_t cbBuf, uint32_t* pcbWritten);
    PM_BOOL (*pfnReadPort)(PM_HANDLE hPort, uint8_t* pBuffer, uint32_t cbBuffer, uint32_t* pcbRead);
    PM_BOOL (*pfnEndDocPort)(PM_HANDLE hPort);
    PM_BOOL (*pfnClosePort)(PM_HANDLE hPort);
    PM_BOOL (*pfnAddPort)(char16_t* pName, void* hWnd, char16_t* pMonitorName);
    PM_BOOL (*pfnAddPortEx)(char16_t* pName, uint32_t Level, uint8_t* lpBuffer, char16_t* lpMonitorName);
    PM_BOOL (*pfnConfigurePort)(char16_t* pName, void* hWnd, char16_t* pPortName);
    PM_BOOL (*pfnDeletePort)(char16_t* pName, void* hWnd, char16_t* pPortName);
    PM_BOOL (*pfnGetPrinterDataFromPort)(PM_HANDLE hPort, uint32_t ControlID, char16_t* pValueName,
                                         char16_t* lpInBuffer, uint32_t cbInBuffer, char16_t* lpOutBuffer,
                                         uint32_t cbOutBuffer, uint32_t* lpcbReturned);
    PM_BOOL (*pfnSetPortTimeOuts)(PM_HANDLE hPort, PM_COMMTIMEOUTS* lpCTO, uint32_t reserved);
} MONITOR;

typedef struct MONITOREX {
    uint32_t dwMonitorSize;
    MONITOR Monitor;
} MONITOREX;

typedef MONITOR2* (*PFN_InitializePrintMonitor2)(MONITORINIT* pMonitorInit, PM_HANDLE* phMonitor);
typedef MONITOREX* (*PFN_InitializePrintMonitor)(char16_t* pRegistryRoot);

/* Optional export of a monitor library, "WritePortFromFile": the job's bytes
 * as a file instead of a buffer, so that a monitor that stores them can copy
 * them in the kernel (copy_file_range) rather than through memory.
 *
 *   PM_BOOL WritePortFromFile(PM_HANDLE hPort, int fd, uint64_t offset, uint32_t cbBuf,
 *                             uint32_t* pcbWritten);
 *
 * fd is the job's spool file, open for reading (the monitor must not close
 * it); the bytes are those at [offset, offset + cbBuf). Results as WritePort.
 * A monitor that does not take this port's data this way returns FALSE with
 * ERROR_NOT_SUPPORTED (50) and *pcbWritten 0, having done nothing: the host
 * then reads the bytes and calls WritePort. */
typedef PM_BOOL (*PFN_WritePortFromFile)(PM_HANDLE hPort, int fd, uint64_t offset, uint32_t cbBuf,
                                         uint32_t* pcbWritten);

/* Optional export, "TakeSpoolFile", for a monitor that stores the job's
 * bytes: called right after a StartDocPort that succeeded, with the job's
 * spool file.
 *
 *   PM_BOOL TakeSpoolFile(PM_HANDLE hPort, int fd);
 *
 * The document's bytes are those of fd from offset 0, as they pass to the
 * port unchanged (the spooler has no print processor): WritePortFromFile
 * offers them in order at their own offsets, and the spooler never changes
 * a byte of the file once written. A monitor that returns TRUE may, at
 * EndDocPort, give that file a name of its own (a hard link in the same
 * file system) instead of copying it, when the file then holds exactly the
 * bytes offered; it never writes to it, and syncs it itself (the spooler
 * has synced it before EndDocPort comes, so that sync finds little to do).
 * fd stays the host's: a monitor that keeps it past EndDocPort duplicates
 * it. FALSE: the job goes on as without the export. */
typedef PM_BOOL (*PFN_TakeSpoolFile)(PM_HANDLE hPort, int fd);

/* The thread's last error (SetLastError / GetLastError), provided by the
 * host process for the monitors it loads. */
void pm_set_last_error(uint32_t error);
uint32_t pm_get_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_PLATFORM_SPOOLER_PORTMONITOR_H */
