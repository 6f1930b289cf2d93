#pragma once
// Page and copy count of a held job (command 34, answered with command 35).
#include <cstdint>

namespace trans {
class CQVLCommClass;
}

namespace client {

class CQVLService;

// Status of the answer (command 35 version 1).
enum PostScriptCountStatus : int8_t {
    PS_COUNT_OK = 0,
    PS_COUNT_TIMED_OUT = 1,
    PS_COUNT_NOT_POSTSCRIPT = 2,
    PS_COUNT_NO_JOB = 3,
};

void handlePostScriptCount(CQVLService& service, trans::CQVLCommClass& connection);

}  // namespace client
