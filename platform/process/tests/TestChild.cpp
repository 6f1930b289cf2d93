// A child program for the process tests.
//   exit N            exits with N
//   sleep MS          sleeps, then exits 0
//   args FILE ...     writes each later argument to FILE, one per line (NUL-separated)
//   cwd FILE          writes the working directory to FILE
//   env FILE NAME     writes the value of NAME (or "<unset>") to FILE
//   signal N          raises signal N
//   fds FILE          writes the number of open descriptors above 2 to FILE
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "exit" && argc > 2) return std::atoi(argv[2]);
    if (cmd == "sleep" && argc > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (cmd == "args" && argc > 2) {
        std::ofstream out(argv[2], std::ios::binary);
        for (int i = 3; i < argc; ++i) out << argv[i] << '\0';
        return 0;
    }
    if (cmd == "cwd" && argc > 2) {
        char buf[4096];
        std::ofstream out(argv[2], std::ios::binary);
        out << (getcwd(buf, sizeof buf) ? buf : "");
        return 0;
    }
    if (cmd == "env" && argc > 3) {
        const char* v = std::getenv(argv[3]);
        std::ofstream out(argv[2], std::ios::binary);
        out << (v ? v : "<unset>");
        return 0;
    }
    if (cmd == "signal" && argc > 2) {
        std::signal(std::atoi(argv[2]), SIG_DFL);
        std::raise(std::atoi(argv[2]));
        return 101;
    }
    if (cmd == "fds" && argc > 2) {
        int count = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            int own = dirfd(d);
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                int fd = std::atoi(e->d_name);
                if (fd > 2 && fd != own) ++count;
            }
            closedir(d);
        }
        std::ofstream out(argv[2], std::ios::binary);
        out << count;
        return 0;
    }
    return 100;
}
