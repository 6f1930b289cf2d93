// A Citrix client library for the tests: the test sets its answer and reads
// how often it was asked and how many buffers were released.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::string answer = "fail";
}

extern "C" {

int fakeWfQueried = 0;
int fakeWfFreed = 0;

// "v4:a.b.c.d" an IPv4 client, "v6" an IPv6 client, "short" a record of 20
// bytes, "fail" a failed query.
void fakeWfSetAnswer(const char* text) { answer = text; }

int32_t WFQuerySessionInformationW(void* server, uint32_t sessionId, int32_t infoClass, char16_t** buffer,
                                   uint32_t* bytesReturned) {
    ++fakeWfQueried;
    if (server != nullptr || sessionId != 0xFFFFFFFFu || infoClass != 14 || answer == "fail") return 0;
    const uint32_t size = answer == "short" ? 20 : 24;
    auto* record = static_cast<uint8_t*>(std::calloc(size, 1));
    if (answer.rfind("v4:", 0) == 0) {
        record[0] = 2;
        inet_pton(AF_INET, answer.c_str() + 3, record + 6);
    } else if (answer == "v6") {
        record[0] = 23;
    }
    *buffer = reinterpret_cast<char16_t*>(record);
    *bytesReturned = size;
    return 1;
}

#ifndef WITHOUT_FREE
void WFFreeMemory(void* memory) {
    ++fakeWfFreed;
    std::free(memory);
}
#endif
}
