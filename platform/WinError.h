#pragma once
// Windows result codes (and the generic access rights) that cross the platform
// layer's surface. Callers compare against these exact values, so they keep
// their Windows numbers. They are defined here only; a facility header names
// the ones its callers use with `using win::...`.
#include <cstdint>
#include <string>

namespace platform::win {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_BAD_PATHNAME = 161;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_BAD_PIPE = 230;
constexpr uint32_t ERROR_PIPE_BUSY = 231;
constexpr uint32_t ERROR_NO_DATA = 232;
constexpr uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t STILL_ACTIVE = 259;
constexpr uint32_t ERROR_PIPE_CONNECTED = 535;
constexpr uint32_t ERROR_PIPE_LISTENING = 536;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_IO_PENDING = 997;
constexpr uint32_t ERROR_BADDB = 1009;
constexpr uint32_t ERROR_BADKEY = 1010;
constexpr uint32_t ERROR_CANTOPEN = 1011;
constexpr uint32_t ERROR_CANTREAD = 1012;
constexpr uint32_t ERROR_CANTWRITE = 1013;
constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;
constexpr uint32_t ERROR_KEY_DELETED = 1018;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr uint32_t ERROR_INVALID_PRINTER_NAME = 1801;
constexpr uint32_t ERROR_PRINTER_ALREADY_EXISTS = 1802;
constexpr uint32_t ERROR_INVALID_PRINTER_COMMAND = 1803;
constexpr uint32_t ERROR_UNKNOWN_PRINTER_DRIVER = 1797;
constexpr uint32_t ERROR_UNKNOWN_PORT = 1796;
constexpr uint32_t ERROR_UNKNOWN_PRINT_MONITOR = 3000;
constexpr uint32_t ERROR_PRINTER_DRIVER_IN_USE = 3001;
constexpr uint32_t ERROR_SPOOL_FILE_NOT_FOUND = 3002;
constexpr uint32_t ERROR_PRINT_MONITOR_ALREADY_INSTALLED = 3006;
constexpr uint32_t ERROR_PRINTER_NOT_FOUND = 3012;
constexpr uint32_t ERROR_INVALID_PRINTER_STATE = 1906;
constexpr uint32_t ERROR_INVALID_DATATYPE = 1804;
constexpr uint32_t ERROR_PRINT_PROCESSOR_ALREADY_INSTALLED = 3005;
constexpr uint32_t ERROR_UNKNOWN_PRINTPROCESSOR = 1798;
constexpr uint32_t ERROR_INVALID_PRINT_MONITOR = 3007;
constexpr uint32_t ERROR_PRINT_MONITOR_IN_USE = 3008;
constexpr uint32_t ERROR_PRINTER_HAS_JOBS_QUEUED = 3009;
constexpr uint32_t ERROR_NONE_MAPPED = 1332;
constexpr uint32_t ERROR_TIMEOUT = 1460;
constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
// WaitNamedPipe's time-out result.
constexpr uint32_t ERROR_SEM_TIMEOUT = 121;

// Waits
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// Service control
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

// Print spooler
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_PRINT_CANCELLED = 63;
constexpr uint32_t ERROR_INVALID_LEVEL = 124;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_CANCELLED = 1223;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr uint32_t ERROR_INVALID_SEPARATOR_FILE = 1799;
constexpr uint32_t ERROR_INVALID_PRIORITY = 1800;
constexpr uint32_t ERROR_INVALID_ENVIRONMENT = 1805;
constexpr uint32_t ERROR_PRINTER_DELETED = 1905;
constexpr uint32_t ERROR_SPL_NO_STARTDOC = 3003;

// Security
constexpr uint32_t ERROR_NO_TOKEN = 1008;
constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr uint32_t ERROR_NO_SUCH_USER = 1317;
constexpr uint32_t ERROR_INVALID_ACL = 1336;
constexpr uint32_t ERROR_INVALID_SID = 1337;
constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;

// SetupAPI
constexpr uint32_t ERROR_EXPECTED_SECTION_NAME = 0xE0000000;
constexpr uint32_t ERROR_BAD_SECTION_NAME_LINE = 0xE0000001;
constexpr uint32_t ERROR_SECTION_NAME_TOO_LONG = 0xE0000002;
constexpr uint32_t ERROR_GENERAL_SYNTAX = 0xE0000003;
constexpr uint32_t ERROR_WRONG_INF_STYLE = 0xE0000100;
constexpr uint32_t ERROR_SECTION_NOT_FOUND = 0xE0000101;
constexpr uint32_t ERROR_LINE_NOT_FOUND = 0xE0000102;

// Generic access rights, which each kind of object maps onto its own.
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_READ = 0x80000000;

// Windows Sockets
constexpr uint32_t WSAEINTR = 10004;
constexpr uint32_t WSAEBADF = 10009;
constexpr uint32_t WSAEACCES = 10013;
constexpr uint32_t WSAEFAULT = 10014;
constexpr uint32_t WSAEINVAL = 10022;
constexpr uint32_t WSAEMFILE = 10024;
constexpr uint32_t WSAEWOULDBLOCK = 10035;
constexpr uint32_t WSAEINPROGRESS = 10036;
constexpr uint32_t WSAENOTSOCK = 10038;
constexpr uint32_t WSAEMSGSIZE = 10040;
constexpr uint32_t WSAEADDRINUSE = 10048;
constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
constexpr uint32_t WSAENETDOWN = 10050;
constexpr uint32_t WSAENETUNREACH = 10051;
constexpr uint32_t WSAECONNABORTED = 10053;
constexpr uint32_t WSAECONNRESET = 10054;
constexpr uint32_t WSAENOTCONN = 10057;
constexpr uint32_t WSAESHUTDOWN = 10058;
constexpr uint32_t WSAETIMEDOUT = 10060;
constexpr uint32_t WSAECONNREFUSED = 10061;
constexpr uint32_t WSAEHOSTDOWN = 10064;
constexpr uint32_t WSAEHOSTUNREACH = 10065;
constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
constexpr uint32_t WSATRY_AGAIN = 11002;
constexpr uint32_t WSANO_DATA = 11004;

// The English text of the system's message for a code ("The printer name is
// invalid."), or "" for a code without one here.
const char* errorText(uint32_t code);
// "error 1801: The printer name is invalid." ("error N" alone without a text).
std::string describeError(uint32_t code);

// Maps an errno value onto the nearest Windows system error code.
uint32_t fromErrno(int err);
// Maps an errno value from a socket call onto the nearest Windows Sockets code.
uint32_t wsaFromErrno(int err);

}  // namespace platform::win
