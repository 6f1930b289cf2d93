/*
 * Translates POSIX errno values into Windows codes and turns such codes into readable text. A
 * failed call's errno goes through fromErrno, or through wsaFromErrno when it came from a socket,
 * and the result can be passed to describeError for a message. The two mappings are separate
 * because the same errno has a different number in each family: EINVAL is 87 for system calls and
 * 10022 for sockets. The one shared piece of state is the message table, which is not changed once
 * built.
 */
#include "platform/WinError.h"

#include <cerrno>
#include <unordered_map>

namespace platform::win {
namespace {

// The English texts of the system message table for the codes the programs
// meet.
const std::unordered_map<uint32_t, const char*>& messageTable() {
    // Built on the first call and kept until the program ends; C++ makes that first initialization
    // safe across threads. Each code may appear once, since a map keeps a single entry per key.
    // Where two names share a number they share the text as well: 259 is both ERROR_NO_MORE_ITEMS
    // and STILL_ACTIVE, and reads "No more data is available." for either.
    static const std::unordered_map<uint32_t, const char*> table = {
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {4, "The system cannot open the file."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {8, "Not enough memory resources are available to process this command."},
        {13, "The data is invalid."},
        {14, "Not enough memory resources are available to complete this operation."},
        {29, "The system cannot write to the specified device."},
        {32, "The process cannot access the file because it is being used by another process."},
        {50, "The request is not supported."},
        {80, "The file exists."},
        {87, "The parameter is incorrect."},
        {109, "The pipe has been ended."},
        {112, "There is not enough space on the disk."},
        {122, "The data area passed to a system call is too small."},
        {123, "The filename, directory name, or volume label syntax is incorrect."},
        {126, "The specified module could not be found."},
        {127, "The specified procedure could not be found."},
        {161, "The specified path is invalid."},
        {183, "Cannot create a file when that file already exists."},
        {193, "The file is not a valid application or library."},
        {230, "The pipe state is invalid."},
        {231, "All pipe instances are busy."},
        {232, "The pipe is being closed."},
        {233, "No process is on the other end of the pipe."},
        {234, "More data is available."},
        {258, "The wait operation timed out."},
        {259, "No more data is available."},
        {535, "There is a process on other end of the pipe."},
        {536, "Waiting for a process to open the other end of the pipe."},
        {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
        {997, "Overlapped I/O operation is in progress."},
        {1008, "An attempt was made to reference a token that does not exist."},
        {1009, "The configuration registry database is corrupt."},
        {1010, "The configuration registry key is invalid."},
        {1011, "The configuration registry key could not be opened."},
        {1012, "The configuration registry key could not be read."},
        {1013, "The configuration registry key could not be written."},
        {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
        {1056, "An instance of the service is already running."},
        {1060, "The specified service does not exist as an installed service."},
        {1063, "The service process could not connect to the service controller."},
        {1066, "The service has returned a service-specific error code."},
        {1073, "The specified service already exists."},
        {1314, "A required privilege is not held by the client."},
        {1317, "The specified account does not exist."},
        {1332, "No mapping between account names and security IDs was done."},
        {1337, "The security ID structure is invalid."},
        {1460, "This operation returned because the timeout period expired."},
        {1796, "The specified port is unknown."},
        {1797, "The printer driver is unknown."},
        {1798, "The print processor is unknown."},
        {1801, "The printer name is invalid."},
        {1802, "The printer already exists."},
        {1803, "The printer command is invalid."},
        {1722, "The RPC server is unavailable."},
        {1804, "The specified datatype is invalid."},
        {1906, "The state of the printer is invalid."},
        {3000, "The specified print monitor is unknown."},
        {3001, "The specified printer driver is currently in use."},
        {3002, "The spool file was not found."},
        {3005, "The specified print processor has already been installed."},
        {3006, "The specified print monitor has already been installed."},
        {3007, "The specified print monitor does not have the required functions."},
        {3008, "The specified print monitor is currently in use."},
        {3009, "The requested operation is not allowed when there are jobs queued to the printer."},
        {3012, "No printers were found."},
        {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
        {10009, "The file handle supplied is not valid."},
        {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
        {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
        {10022, "An invalid argument was supplied."},
        {10024, "Too many open sockets."},
        {10035, "A non-blocking socket operation could not be completed immediately."},
        {10036, "A blocking operation is currently executing."},
        {10038, "An operation was attempted on something that is not a socket."},
        {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
        {10049, "The requested address is not valid in its context."},
        {10050, "A socket operation encountered a dead network."},
        {10051, "A socket operation was attempted to an unreachable network."},
        {10053, "An established connection was aborted by the software in your host machine."},
        {10054, "An existing connection was forcibly closed by the remote host."},
        {10060,
         "A connection attempt failed because the connected party did not properly respond after a period of "
         "time, or established connection failed because connected host has failed to respond."},
        {10061, "No connection could be made because the target machine actively refused it."},
        {10064, "A socket operation failed because the destination host was down."},
        {10065, "A socket operation was attempted to an unreachable host."},
        {11001, "No such host is known."},
        {11004, "The requested name is valid, but no data of the requested type was found."},
    };
    return table;
}

}  // namespace

// Returns a string literal in every case, so the pointer stays valid for the whole run and the
// caller must not free it. An unknown code gives an empty string and not null, which lets
// describeError look at the first character without a check.
const char* errorText(uint32_t code) {
    const auto& table = messageTable();
    const auto it = table.find(code);
    return it == table.end() ? "" : it->second;
}

// The colon and text are added only when there is a text. ENOENT becomes 2 in fromErrno and then
// "error 2: The system cannot find the file specified.", while EMSGSIZE becomes 10040 in
// wsaFromErrno, which has no entry in the table, and gives plain "error 10040".
std::string describeError(uint32_t code) {
    const char* text = errorText(code);
    return "error " + std::to_string(code) + (*text ? std::string(": ") + text : std::string());
}


// Takes the errno value as an argument, so the caller must save it before another call can
// overwrite it. Several values may share one result, so the original errno cannot be recovered
// from the code. Only 0 maps to ERROR_SUCCESS.
uint32_t fromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        // POSIX reports ENOENT for a missing file and for a missing directory on the way to it, so
        // both come out as 2. Code 3 is given only when a component of the path exists but is not
        // a directory.
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        // Windows has two codes for this, 80 and 183; callers of this function must compare with
        // 183.
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        // The same errno from a socket call becomes WSAECONNRESET in wsaFromErrno, so the choice
        // of function decides which code a caller sees.
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ENAMETOOLONG: return ERROR_INVALID_NAME;
        // This is 1460, not the 258 (WAIT_TIMEOUT) that stands for a wait that ran out.
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ENOTSUP: return ERROR_NOT_SUPPORTED;
        // A used-up quota and a full disk both come out as 112.
        case ENOSPC:
        case EDQUOT: return 112;  // ERROR_DISK_FULL
        // Anything not listed still has to look like a failure, so EIO, for example, gives 1 and
        // not 0.
        default: return ERROR_INVALID_FUNCTION;
    }
}

// Meant for errno values left by socket calls. Its non-zero results all lie in the Windows Sockets
// range from 10004 to 10065, so they cannot be confused with those of fromErrno, whose largest is
// 1460.
uint32_t wsaFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EBADF: return WSAEBADF;
        case EACCES: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE: return WSAEMFILE;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a
        // second label for it would not compile there.
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case ENOTSOCK: return WSAENOTSOCK;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ECONNABORTED: return WSAECONNABORTED;
        // Writing to a connection that is gone can fail with either value, depending on whether
        // the reset was already reported. Callers therefore have one code, 10054, to test for a
        // lost peer.
        case ECONNRESET:
        case EPIPE: return WSAECONNRESET;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        // An unlisted value gives the same 10022 as a real EINVAL, so that code alone does not
        // prove that an argument was wrong. ENOMEM, for example, ends up here.
        default: return WSAEINVAL;
    }
}

}  // namespace platform::win
