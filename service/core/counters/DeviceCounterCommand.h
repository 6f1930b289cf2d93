#pragma once
// Server command 39: the printer's counters read by SNMP, once now (answered
// on the request's connection) or around the printer's next job (answered
// with commands 40 and 41 to the address the request names).
#include <cstdint>
#include <string>

namespace trans {
class CQVLCommClass;
}

namespace client {

class CQVLService;

// The handler of command 39 on an accepted connection of `service` whose
// request header has been read. Never throws.
void runDeviceCounterCommand(const CQVLService& service, trans::CQVLCommClass& connection);

// The job checker's progress notice: command 11 to the service's default
// server with `text`, 0 and -code.
void sendDeviceStateNotice(const CQVLService& service, std::string text, int8_t code);

}  // namespace client
