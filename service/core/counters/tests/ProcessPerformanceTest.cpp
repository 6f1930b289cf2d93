// The performance collector: counter names, units and paths, the figures of
// two samples, and the failure texts.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "service/core/counters/ProcessPerformance.h"

using namespace client;
namespace sys = platform::system;

namespace {

// Scripted figures: each collection takes the next entry.
struct Script {
    // Both lists are read front to back, one entry for each successful read. Once a list is used
    // up, its source reports a failure.
    std::vector<sys::ProcessCounters> process;
    std::vector<sys::MachineCpuTimes> machine;
    bool memoryOk = true;
    bool processOk = true;
    size_t processAt = 0, machineAt = 0;
    // Moves on one second with every now() call. The collector asks once per watched process, so
    // with one process two collections lie exactly one second apart, whatever the real pause.
    std::chrono::steady_clock::time_point clock{};

    // The functions capture this object, so the script must stay in place and outlive the
    // collector; the tests declare it first. Sources taken twice from one script share its
    // position and flags.
    PerformanceSources sources() {
        PerformanceSources s;
        s.processorCount = [] { return 2u; };
        s.memoryStatus = [this](sys::MemoryStatus& m) {
            m.totalPhysical = 1 << 30;
            return memoryOk;
        };
        s.machineCpuTimes = [this](sys::MachineCpuTimes& t) {
            if (machineAt >= machine.size()) return false;
            t = machine[machineAt++];
            return true;
        };
        s.processCounters = [this](sys::ProcessCounters& c, int) {
            // A failed read uses up no entry.
            if (!processOk || processAt >= process.size()) return false;
            c = process[processAt++];
            return true;
        };
        s.now = [this] {
            const auto t = clock;
            clock += std::chrono::seconds(1);
            return t;
        };
        return s;
    }
};

sys::ProcessCounters figures(uint64_t cpu100ns, uint64_t privateBytes, uint32_t threads, uint32_t handles) {
    sys::ProcessCounters c;
    // The collector adds user and kernel time, so the whole amount can go into one of them.
    c.userTime100ns = cpu100ns;
    c.privateWorkingSet = privateBytes;
    c.threadCount = threads;
    c.handleCount = handles;
    return c;
}

std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        // Other exception types pass through and fail the test, so the type is checked along with
        // the text.
        return e.what();
    }
    return "(nothing thrown)";
}

}  // namespace

TEST(ProcessPerformance, CountersHaveTheirNamesUnitsAndPaths) {
    // The expected texts are written out here, not taken from the table, so a change to a name or
    // unit in the table fails the test.
    struct Case {
        const char* object;
        const char* name;
        const char* unit;
        const char* path;
    };
    const Case cases[] = {
        {"Process", "Handle Count", "handles", "\\Process(quorvelsrv)\\Handle Count"},
        {"Process", "% Processor Time", "percent", "\\Process(quorvelsrv)\\% Processor Time"},
        {"Process", "Thread Count", "threads", "\\Process(quorvelsrv)\\Thread Count"},
        {"Process", "Working Set - Private", "bytes", "\\Process(quorvelsrv)\\Working Set - Private"},
        {"Processor", "% Processor Time", "percent", "\\Processor(quorvelsrv)\\% Processor Time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PerformanceCounter& counter = findEnglishCounter(c.object, c.name);
        EXPECT_EQ(counter.unit, c.unit);
        EXPECT_EQ(counterPath(counter, "quorvelsrv"), c.path);
    }
    EXPECT_EQ(thrownText([] { findEnglishCounter("Process", "Page Faults/sec"); }), "Could not find english counter");
    // The name exists, but under another object: a match on the name alone is not enough.
    EXPECT_EQ(thrownText([] { findEnglishCounter("Memory", "Thread Count"); }), "Could not find english counter");
    EXPECT_EQ(processInstanceName("/opt/quorvel/bin/quorvelsrv"), "quorvelsrv");
    EXPECT_EQ(processInstanceName("QuorvelClient.exe"), "QuorvelClient");

    Script script;
    // The empty script is enough, since neither the constructor nor addProcess() takes a sample.
    CProcessPerformanceCollector collector(script.sources());
    collector.addProcess("quorvelsrv");
    collector.addProcess("quorvelsrv");  // once
    // The repeated addProcess() adds no second set of paths, and the total comes first under its
    // own instance name.
    EXPECT_EQ(collector.counterPaths(),
              (std::vector<std::string>{"\\Processor(_Total)\\% Processor Time", "\\Process(quorvelsrv)\\Handle Count",
                                        "\\Process(quorvelsrv)\\% Processor Time",
                                        "\\Process(quorvelsrv)\\Thread Count",
                                        "\\Process(quorvelsrv)\\Working Set - Private"}));
}

TEST(ProcessPerformance, TwoSamplesGiveTheFigures) {
    Script script;
    // Half a second of processor time in one second on two processors: 25 %.
    script.process = {figures(1000000, 4096, 3, 7), figures(6000000, 0x100002000ull, 5, 9)};
    // Each entry is busy time, then total time. The differences are 4,000,000 and 10,000,000,
    // which gives the 40 % below; unlike the process's rate, this share is not divided by the
    // processor count.
    script.machine = {{1000, 10000}, {4001000, 10010000}};
    CProcessPerformanceCollector collector(script.sources());
    collector.addProcess("quorvelsrv");
    collector.collect();
    PerformanceSnapshot first = collector.snapshot("quorvelsrv");
    EXPECT_EQ(first.cpu, 0.0);  // a rate has no value after one sample
    EXPECT_EQ(first.threadCount, 3u);
    EXPECT_EQ(first.handleCount, 7u);
    EXPECT_EQ(first.privateWorkingSet, 4096u);

    collector.collect();
    const PerformanceSnapshot s = collector.snapshot("quorvelsrv");
    EXPECT_DOUBLE_EQ(s.cpu, 25.0);
    EXPECT_EQ(s.threadCount, 5u);
    EXPECT_EQ(s.handleCount, 9u);
    // 0x100002000 is just over 4 GiB; cutting it to 32 bits leaves 0x2000.
    EXPECT_EQ(s.privateWorkingSet, 0x2000u);  // the low 32 bits
    EXPECT_DOUBLE_EQ(collector.totalProcessorTime(), 40.0);
    // A name that was never added gives zeros, not an error.
    EXPECT_EQ(collector.snapshot("other").threadCount, 0u);
}

TEST(ProcessPerformance, FailuresGiveTheirTextsOrZeros) {
    // The machine's memory figures cannot be read: the collection fails with
    // its text and the snapshot stays as it was.
    Script noMemory;
    noMemory.memoryOk = false;
    CProcessPerformanceCollector collector(noMemory.sources());
    EXPECT_EQ(thrownText([&] { collector.collect(); }), "Failed to GetPerformanceInfo");

    const auto pause = std::chrono::milliseconds(1);
    PerformanceSnapshot kept;
    // A marker that no measurement here produces, to tell an untouched snapshot from one filled
    // with zeros.
    kept.threadCount = 77;
    // The same failure that collect() throws above is caught inside and turned into false.
    EXPECT_FALSE(takePerformanceSnapshot(kept, pause, noMemory.sources()));
    EXPECT_EQ(kept.threadCount, 77u);

    // The process cannot be read: all zero, and the snapshot is still taken.
    Script noProcess;
    noProcess.processOk = false;
    // The machine script is empty too, so that read fails as well. Neither failure ends the
    // collection, and the zeros replace the 77.
    EXPECT_TRUE(takePerformanceSnapshot(kept, pause, noProcess.sources()));
    EXPECT_EQ(kept.threadCount, 0u);
    EXPECT_EQ(kept.cpu, 0.0);

    // The platform's own figures of this process.
    PerformanceSnapshot own;
    EXPECT_TRUE(takePerformanceSnapshot(own, pause));
    // Real figures differ from run to run, so the checks set lower bounds instead of exact values.
    EXPECT_GE(own.threadCount, 1u);
    EXPECT_GE(own.handleCount, 3u);
    EXPECT_GT(own.privateWorkingSet, 0u);
}
