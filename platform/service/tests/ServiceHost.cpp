// A service program shaped like the product's: the handler releases a
// shutdown semaphore and waits for the stopped one; the main reports its
// states and releases the stopped semaphore after its run. Each step is
// appended to the file named by argv[1].
//   ServiceHost LOG [stop-self]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>

#include "platform/service/Service.h"

using namespace platform::service;

namespace {

std::string gLog;
std::binary_semaphore gShutdown{0};
std::binary_semaphore gStopped{0};
StatusHandle gHandle;
ServiceStatus gStatus;
bool gStopSelf = false;
std::thread gStopper;

void note(const std::string& line) {
    std::ofstream(gLog, std::ios::app) << line << "\n";
}

void report(uint32_t state) {
    gStatus.currentState = state;
    (void)setServiceStatus(gHandle, gStatus);
}

void handler(uint32_t control) {
    note("control " + std::to_string(control));
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING);
        gShutdown.release();
        gStopped.acquire();
        report(SERVICE_STOPPED);
    }
}

void serviceMain(const std::vector<std::string>& args) {
    note("main " + args.at(0));
    if (registerControlHandler(args.at(0), handler, gHandle) != 0) {
        note("no handler");
        return;
    }
    gStatus.controlsAccepted = 0;  // nothing accepted while starting
    gStatus.checkPoint = 1;
    gStatus.waitHint = 5000;
    report(SERVICE_START_PENDING);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gStatus.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    gStatus.checkPoint = 0;
    note("running");
    report(SERVICE_RUNNING);
    if (gStopSelf) {
        // A service that ends itself: the stop goes through the handler.
        gStopper = std::thread([] { note("stop self " + std::to_string(requestStop())); });
    }
    gShutdown.acquire();
    note("run ended");
    gStopped.release();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gLog = argv[1];
    gStopSelf = argc > 2 && std::string(argv[2]) == "stop-self";
    const uint32_t rc = runServiceDispatcher("QuorvelTest", serviceMain);
    if (gStopper.joinable()) gStopper.join();
    note("dispatcher " + std::to_string(rc));
    return rc == 0 ? 0 : 3;
}
