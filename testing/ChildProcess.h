#pragma once
// Runs one of our programs as a child process for a test and collects its
// exit code and standard output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace client::testing {

struct ChildResult {
    bool started = false;
    bool ended = false;
    uint32_t exitCode = 0;
    std::string out;  // standard output and standard error
};

// Starts argv (argv[0] an absolute path) with its output going to
// `outputFile`; returns the running process (invalid when it did not start).
inline platform::process::Process startChild(const std::vector<std::string>& argv,
                                             const std::filesystem::path& outputFile,
                                             std::optional<std::vector<std::string>> environment = std::nullopt) {
    platform::process::Process child;
    const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return child;
    platform::process::StartOptions options;
    options.stdoutFd = fd;
    options.stderrFd = fd;
    options.environment = std::move(environment);
    (void)platform::process::startProcess(argv, options, child);  // callers check child.valid()
    ::close(fd);
    return child;
}

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv to its end (at most `timeout`; then it is killed).
inline ChildResult runChild(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
                            std::chrono::milliseconds timeout = std::chrono::minutes(2),
                            std::optional<std::vector<std::string>> environment = std::nullopt) {
    ChildResult r;
    auto child = startChild(argv, outputFile, std::move(environment));
    r.started = child.valid();
    if (!r.started) return r;
    r.ended = child.wait(timeout) == 0;
    if (!r.ended) (void)child.terminate(9);
    r.exitCode = child.exitCode();
    r.out = readText(outputFile);
    return r;
}

}  // namespace client::testing
