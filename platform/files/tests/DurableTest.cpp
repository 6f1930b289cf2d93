#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/Durable.h"

using platform::files::syncDataOfAll;

namespace {

// Descriptors of three kinds: a written file (syncs), a pipe (cannot be
// synced) and a closed number (not a descriptor).
enum class Kind { file, pipe, closed };

// Above any descriptor limit, so never open.
constexpr int kNotOpen = 1 << 30;

struct Opened {
    std::vector<int> fds;
    std::vector<int> toClose;
    std::string dir;
    ~Opened() {
        for (int fd : toClose) ::close(fd);
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

void open(const std::vector<Kind>& kinds, Opened& o) {
    char dir[] = "/tmp/quorvel-durable-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    o.dir = dir;
    for (size_t i = 0; i < kinds.size(); ++i) {
        switch (kinds[i]) {
            case Kind::file: {
                const std::string path = o.dir + "/f" + std::to_string(i);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, "record", 6), 6);
                o.fds.push_back(fd);
                o.toClose.push_back(fd);
                break;
            }
            case Kind::pipe: {
                int p[2];
                ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
                o.fds.push_back(p[1]);
                o.toClose.push_back(p[0]);
                o.toClose.push_back(p[1]);
                break;
            }
            case Kind::closed:
                o.fds.push_back(kNotOpen);
                break;
        }
    }
}

int expected(Kind k) { return k == Kind::file ? 0 : k == Kind::pipe ? EINVAL : EBADF; }

}  // namespace

TEST(SyncDataOfAll, GivesEachDescriptorItsOwnOutcomeInOrder) {
    using K = Kind;
    std::vector<Kind> many(40, K::file);
    many[7] = K::pipe;
    many[23] = K::closed;
    many[39] = K::pipe;
    const std::vector<std::vector<Kind>> cases = {
        {},
        {K::file},
        {K::closed},
        {K::file, K::pipe, K::file},
        {K::pipe, K::closed, K::pipe},
        many,  // more than one thread takes
    };
    for (const auto& kinds : cases) {
        Opened o;
        open(kinds, o);
        const std::vector<int> errors = syncDataOfAll(o.fds);
        ASSERT_EQ(errors.size(), kinds.size());
        for (size_t i = 0; i < kinds.size(); ++i)
            EXPECT_EQ(errors[i], expected(kinds[i])) << "descriptor " << i << " of " << kinds.size();
    }
}

TEST(SyncAllOf, FlushesFoldersWholeBesideFilesData) {
    Opened o;
    open({Kind::file, Kind::file, Kind::closed}, o);
    const int folder = ::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    o.toClose.push_back(folder);
    std::vector<int> fds = o.fds;
    fds.push_back(folder);
    // `whole` shorter than the descriptors: the rest are synced for data.
    EXPECT_EQ(platform::files::syncAllOf(fds, {false, true, true, true}), (std::vector<int>{0, 0, EBADF, 0}));
    EXPECT_EQ(platform::files::syncAllOf(fds, {true}), (std::vector<int>{0, 0, EBADF, 0}));
}

TEST(SyncAllOf, CallsAtOnceEachGetTheirOwnOutcomes) {
    // More batches at once than there are helpers: every batch still ends
    // with its own results, whoever flushed its entries.
    constexpr int kCallers = 24;
    std::vector<Opened> opened(kCallers);
    std::vector<std::vector<Kind>> kinds(kCallers);
    for (int c = 0; c < kCallers; ++c) {
        kinds[size_t(c)] = std::vector<Kind>(3 + c % 5, Kind::file);
        kinds[size_t(c)][size_t(c) % kinds[size_t(c)].size()] = c % 2 ? Kind::pipe : Kind::closed;
        open(kinds[size_t(c)], opened[size_t(c)]);
    }
    std::vector<std::vector<int>> results(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] { results[size_t(c)] = syncDataOfAll(opened[size_t(c)].fds); });
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c) {
        ASSERT_EQ(results[size_t(c)].size(), kinds[size_t(c)].size()) << "caller " << c;
        for (size_t i = 0; i < kinds[size_t(c)].size(); ++i)
            EXPECT_EQ(results[size_t(c)][i], expected(kinds[size_t(c)][i])) << "caller " << c << ", descriptor " << i;
    }
}

TEST(StartSync, RunsBesideTheCallerAndGivesTheFlushsOutcome) {
    Opened o;
    open({Kind::file, Kind::pipe}, o);
    platform::files::SyncInFlight file = platform::files::startSync(o.fds[0]);
    platform::files::SyncInFlight pipe = platform::files::startSync(o.fds[1]);
    ASSERT_TRUE(file.started());
    ASSERT_TRUE(pipe.started());
    EXPECT_EQ(file.wait(), 0);
    EXPECT_EQ(pipe.wait(), EINVAL);
    EXPECT_FALSE(file.started());
    // One that was moved from waits nowhere; the one it went to waits.
    platform::files::SyncInFlight moved = platform::files::startSync(o.fds[0]);
    platform::files::SyncInFlight to = std::move(moved);
    EXPECT_FALSE(moved.started());
    EXPECT_EQ(to.wait(), 0);
}

// A batch is renamed into place only once the files moved before it are on
// disk: one that cannot be flushed (a FIFO) or opened (below a file) fails
// every file of the batch, none renamed and no temporary file left; one gone
// since is skipped.
TEST(WriteWholeBatch, FilesMovedBeforeThatAreNotOnDiskFailTheBatch) {
    char dir[] = "/tmp/quorvel-durable-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::filesystem::path folder = dir;
    {
        std::vector<platform::files::WholeFile> files(1);
        files[0].target = folder / "made";
        files[0].bytes = "x";
        ASSERT_EQ(platform::files::writeWhole(files), 0);  // a regular file to move "below"
    }
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    const struct Case {
        const char* name;
        std::filesystem::path moved;
        int error;
    } cases[] = {
        {"on disk", folder / "made", 0},
        {"gone", folder / "gone", 0},
        {"cannot be flushed", folder / "fifo", EINVAL},
        {"cannot be opened", folder / "made" / "below", ENOTDIR},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::files::WholeFile> files(2);
        files[0].target = folder / ("a" + std::to_string(n));
        files[1].target = folder / ("b" + std::to_string(n++));
        files[0].bytes = files[1].bytes = "record";
        EXPECT_EQ(platform::files::writeWhole(files, {c.moved}), c.error);
        for (const auto& f : files) {
            EXPECT_EQ(f.error, c.error);
            EXPECT_EQ(std::filesystem::exists(f.target), c.error == 0);
            EXPECT_FALSE(std::filesystem::exists(f.temp));
            if (c.error) {
                EXPECT_NE(f.why.find(c.moved.string()), std::string::npos) << f.why;
            }
        }
    }
    std::filesystem::remove_all(folder);
}
