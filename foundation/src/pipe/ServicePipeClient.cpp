#include <chrono>

#include "foundation/src/pipe/ServicePipe.h"
#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/ipc/Pipe.h"

namespace win = platform::win;
namespace ipc = platform::ipc;

bool servicePipeRequestExpectsReply(const uint8_t* request, size_t length) {
    if (!request || length < 4) return false;
    const uint32_t type = platform::bytes::ByteReader(request, length).u32();
    switch (type) {
        case MESSAGE_TYPE_CLEANUP:
            return length >= 8 && request[7] == 1;
        case MESSAGE_TYPE_PRINT_JOB_FROM_DLL:
        case MESSAGE_TYPE_PRE_SPOOL_CHECK:
            return true;
        case MESSAGE_TYPE_SPOOL_DONE:
        case MESSAGE_TYPE_MIGRATE_DEFAULT_PRINTER:
        case MESSAGE_TYPE_SET_DEFAULT:
        case 14:
        case MESSAGE_TYPE_SPOOL_DONE_AFTER_CHECK:
        case MESSAGE_TYPE_FOLLOW_PRINT_CHOICE:
        case MESSAGE_TYPE_FOLLOW_PRINT_CANCEL:
        case MESSAGE_TYPE_REINSTALL_QUEUE:
        case MESSAGE_TYPE_SET_ACTIVE_SERVER:
            return false;
        default:
            return type <= MESSAGE_TYPE_REPLACE_SERVER_UUID && length >= 5 && request[4] == 1;
    }
}

uint32_t exchangeServicePipeMessage(const uint8_t* request, size_t length, bool expectReply,
                                    std::vector<uint8_t>& reply) {
    reply.clear();
    if (!request || length == 0) return win::ERROR_INVALID_PARAMETER;
    if (length > kServicePipeMaxRequest) return win::ERROR_INVALID_PARAMETER;
    try {
        ipc::ClientPipe pipe;
        uint32_t rc = ipc::openWithBusyWait(kServicePipeName, pipe, std::chrono::milliseconds(kServicePipeBusyWaitMs));
        if (rc != win::ERROR_SUCCESS) return rc;
        rc = pipe.write(request, length);
        if (rc != win::ERROR_SUCCESS) return rc;
        if (!expectReply) return win::ERROR_SUCCESS;
        // A reply longer than the buffer leaves its last part in it.
        std::vector<uint8_t> buffer(kServicePipeReplyBuffer);
        size_t got = 0;
        do {
            rc = pipe.read(buffer.data(), buffer.size(), got);
        } while (rc == win::ERROR_MORE_DATA);
        if (rc == win::ERROR_SUCCESS) reply.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        return win::ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return win::ERROR_NOT_ENOUGH_MEMORY;
    }
}

bool sendServicePipeRequest(const uint8_t* request, size_t length, uint8_t& resultCode, std::u16string& replyText) {
    replyText.clear();
    if (!request || length < 4) {
        resultCode = SERVICE_PIPE_NO_REPLY;
        return false;
    }
    if (length > kServicePipeMaxRequest) {
        resultCode = SERVICE_PIPE_REQUEST_TOO_LARGE;
        return false;
    }
    const bool expectReply = servicePipeRequestExpectsReply(request, length);
    std::vector<uint8_t> reply;
    if (exchangeServicePipeMessage(request, length, expectReply, reply) != win::ERROR_SUCCESS) {
        resultCode = SERVICE_PIPE_NO_REPLY;
        return false;
    }
    if (!expectReply) {
        resultCode = SERVICE_PIPE_NO_REPLY;
        return true;
    }
    client::ServicePipeReply read;
    if (!client::readServicePipeReply(reply.data(), reply.size(), read)) {
        resultCode = SERVICE_PIPE_REPLY_UNREADABLE;
        return true;
    }
    resultCode = read.status;
    replyText = std::move(read.text);
    return true;
}
