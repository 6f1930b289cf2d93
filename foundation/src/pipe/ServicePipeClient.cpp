/*
 * Carries one request over the service pipe and brings back the answer, if one is due. The lower
 * function does the raw exchange and reports platform result codes; the upper one works out from
 * the request's type and flag whether to wait, then turns the outcome into a result code and text.
 * Each exchange opens its own pipe, and nothing is kept between calls.
 */
#include <chrono>

#include "foundation/src/pipe/ServicePipe.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"

namespace win = platform::win;
namespace ipc = platform::ipc;

uint32_t exchangeServicePipeMessage(const uint8_t* request, size_t length, bool expectReply,
                                    std::vector<uint8_t>& reply) {
    reply.clear();
    if (!request || !fitsServicePipe(length)) return win::ERROR_INVALID_PARAMETER;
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
        // A failed read leaves the reply empty and still returns success: the request has been
        // written by then, so an error here would tell the caller it was not sent.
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
    if (!fitsServicePipe(length)) {
        resultCode = SERVICE_PIPE_REQUEST_TOO_LARGE;
        return false;
    }
    const bool expectReply = servicePipeRequestExpectsReply(request, length);
    std::vector<uint8_t> reply;
    if (exchangeServicePipeMessage(request, length, expectReply, reply) != win::ERROR_SUCCESS) {
        resultCode = SERVICE_PIPE_NO_REPLY;
        return false;
    }
    // Code 0 together with true means sent with no answer due; together with false it means the
    // exchange failed.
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
