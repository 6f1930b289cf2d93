// Stands in for the configuration helper's launcher form in tests: starts
// its arguments as one program with its arguments and waits for it; exit
// code 1 after the program ended, 0 when it could not be started.
#include <string>
#include <vector>

#include "platform/process/Process.h"

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    platform::process::Process p;
    if (platform::process::startProcess(args, {}, p) != 0) return 0;
    (void)p.wait();
    return 1;
}
