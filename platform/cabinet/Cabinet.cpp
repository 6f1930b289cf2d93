/*
 * Packs, lists and unpacks cabinet files through libgcab, and maps DOS file attributes onto Unix
 * modes and an extended attribute. Reading starts in load(), which checks the file and keeps its
 * stream open beside the parsed cabinet. Extraction checks all member names first, lets gcab
 * unpack into a staging folder under made-up names, and only then moves each file to its own path.
 * Operations on cabinets report Win32 error codes, while GLib objects and errors are freed by
 * small owning wrappers on every return.
 */
#include "platform/cabinet/Cabinet.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <libgcab.h>

#include "platform/WinError.h"
#include "platform/paths/Paths.h"

namespace platform::cabinet {

namespace {

// Holds the kDosOnly bits as decimal text: hidden and archive, 0x2 | 0x20, are stored as "34".
// setFileAttributes() writes it and fileAttributes() reads it.
constexpr const char* kAttrName = "user.dosattrib";
// The attributes that a file mode cannot express. Read-only is left out because it is kept in the
// write permission bits.
constexpr uint32_t kDosOnly = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Gives up one reference, so a GPtr may only hold a reference the code owns; objects borrowed from
// a container, as in forEachFile(), must not be put in one.
template <typename T>
struct GUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct GErrorHolder {
    // Must be null when its address is passed to a GLib call, so a holder can serve several calls
    // only as long as none of them has set it.
    GError* e = nullptr;
    ~GErrorHolder() {
        if (e) g_error_free(e);
    }
};

// Splits at both kinds of separator and keeps empty pieces: "a//b" gives "a", "" and "b", and an
// empty name gives one empty element. Checking and extraction both use this split, so they see the
// same elements.
std::vector<std::string> elementsOf(std::string_view name) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : name) {
        if (c == '\\' || c == '/') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// A loaded cabinet and the stream it reads from.
struct Loaded {
    // Members are destroyed in reverse order: the cabinet goes before the stream it reads from.
    GPtr<GFile> file;
    GPtr<GInputStream> stream;
    GPtr<GCabCabinet> cab;
};

uint32_t load(const fs::path& cabinet, Loaded& l) {
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a missing path and a folder both
    // end here.
    if (!fs::is_regular_file(cabinet, ec)) return win::ERROR_FILE_NOT_FOUND;
    // The signature first: gcab would otherwise read any file.
    {
        std::ifstream in(cabinet, std::ios::binary);
        char sig[4] = {};
        // A file shorter than 4 bytes fails the read and is reported as invalid data as well.
        if (!in.read(sig, 4) || std::memcmp(sig, "MSCF", 4) != 0) return win::ERROR_INVALID_DATA;
    }
    l.file.reset(g_file_new_for_path(cabinet.c_str()));
    GErrorHolder err;
    l.stream.reset(G_INPUT_STREAM(g_file_read(l.file.get(), nullptr, &err.e)));
    if (!l.stream) return win::ERROR_FILE_NOT_FOUND;
    l.cab.reset(gcab_cabinet_new());
    if (!gcab_cabinet_load(l.cab.get(), l.stream.get(), nullptr, &err.e)) return win::ERROR_INVALID_DATA;
    return win::ERROR_SUCCESS;
}

template <typename F>
void forEachFile(GCabCabinet* cab, F&& f) {
    GPtrArray* folders = gcab_cabinet_get_folders(cab);
    for (guint i = 0; folders && i < folders->len; ++i) {
        auto* folder = GCAB_FOLDER(g_ptr_array_index(folders, i));
        GSList* files = gcab_folder_get_files(folder);
        for (GSList* it = files; it; it = it->next) f(GCAB_FILE(it->data));
        // Frees the list cells only. The files belong to the folder, so a pointer given to `f`
        // must not be kept longer than the cabinet.
        g_slist_free(files);
    }
}

// Takes the calendar fields as they stand, whatever zone `dt` carries, and reads them as local
// time. A member without a date gives 0.
std::time_t timeOf(GCabFile* f) {
    GDateTime* dt = gcab_file_get_date_time(f);
    if (!dt) return 0;
    std::tm tm{};
    tm.tm_year = g_date_time_get_year(dt) - 1900;
    tm.tm_mon = g_date_time_get_month(dt) - 1;
    tm.tm_mday = g_date_time_get_day_of_month(dt);
    tm.tm_hour = g_date_time_get_hour(dt);
    tm.tm_min = g_date_time_get_minute(dt);
    tm.tm_sec = g_date_time_get_second(dt);
    // Lets mktime work out whether daylight saving applied on that date.
    tm.tm_isdst = -1;
    g_date_time_unref(dt);
    return std::mktime(&tm);
}

// Creates the folders of `relative` below `base`, refusing links on the way.
bool makeFolders(const fs::path& base, const std::vector<std::string>& elements) {
    fs::path p = base;
    // Stops before the last element, which is the file name: "a/b/c.txt" needs a and a/b.
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
        p /= elements[i];
        struct stat st;
        // lstat does not follow links, so a link to a folder is not taken for a folder and is
        // refused.
        if (::lstat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

bool isSafeMemberName(std::string_view name) {
    if (name.empty()) return false;
    for (const std::string& e : elementsOf(name))
        if (!paths::isSinglePathElement(std::string_view(e))) return false;
    return true;
}

// Packs local time: years since 1980, month and day in 7, 4 and 5 bits; hour, minute and second
// pairs in 5, 6 and 5. 2024-03-15 10:30:45 gives 44 << 9 | 3 << 5 | 15 = 0x586F and 10 << 11 | 30
// << 5 | 22 = 0x53D6. The odd second is lost. Either pointer may be null.
void toDosDateTime(std::time_t t, uint16_t* date, uint16_t* time) {
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    // Times outside the format's range are moved to its nearest end, since year - 1980 must fit in
    // 7 bits: 1980 + 127 = 2107. The day is set to 1 because a cleared tm has day 0.
    if (year < 1980) {
        tm = std::tm{};
        tm.tm_mday = 1;
        year = 1980;
    } else if (year > 2107) {
        year = 2107;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
    }
    if (date) *date = uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    if (time) *time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Date 0x586F gives tm_year 44 + 80 = 124, which is 2024. Fields out of range are not refused but
// normalised by mktime: date 0 has month -1 and day 0 and becomes 30 November 1979.
std::time_t fromDosDateTime(uint16_t date, uint16_t time) {
    std::tm tm{};
    tm.tm_year = ((date >> 9) & 0x7F) + 80;
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

uint32_t fileAttributes(const fs::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
    uint32_t a = (st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY;
    char buf[16] = {};
    // One byte less than the buffer, so the text is always followed by a zero for strtoul. A
    // longer value makes getxattr fail and counts as no attributes.
    const ssize_t n = ::getxattr(file.c_str(), kAttrName, buf, sizeof buf - 1);
    if (n > 0) a |= uint32_t(std::strtoul(buf, nullptr, 10)) & kDosOnly;
    // FILE_ATTRIBUTE_NORMAL is only valid alone, so it stands for having no other bit.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

bool setFileAttributes(const fs::path& file, uint32_t attributes) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    // Read-only takes the write bit from everyone, but clearing it gives write back to the owner
    // only: 0664 becomes 0444 and then 0644.
    if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else mode |= S_IWUSR;
    if (::chmod(file.c_str(), mode) != 0) return false;
    const uint32_t dos = attributes & kDosOnly;
    if (dos) {
        const std::string v = std::to_string(dos);
        return ::setxattr(file.c_str(), kAttrName, v.data(), v.size(), 0) == 0;
    }
    // With no bits to store, a missing attribute or a file system without extended attributes is
    // as good as a removal.
    if (::removexattr(file.c_str(), kAttrName) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
    return true;
}

uint32_t createCabinet(const fs::path& cabinet, const std::vector<SourceFile>& files) {
    if (files.empty()) return win::ERROR_INVALID_PARAMETER;
    GPtr<GCabCabinet> cab(gcab_cabinet_new());
    GPtr<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
    std::error_code ec;
    // The output is not opened until every file has been accepted, so a return from this loop
    // leaves an existing cabinet untouched.
    for (const SourceFile& s : files) {
        if (!isSafeMemberName(s.name) || s.name.size() > 255) return win::ERROR_INVALID_PARAMETER;
        if (!fs::is_regular_file(s.path, ec)) return win::ERROR_FILE_NOT_FOUND;
        // When the size cannot be read, file_size() returns the largest value of its type, which
        // this test refuses too.
        if (fs::file_size(s.path, ec) > 0x7FFF8000u) return win::ERROR_INVALID_PARAMETER;
        GPtr<GFile> gf(g_file_new_for_path(s.path.c_str()));
        GPtr<GCabFile> f(gcab_file_new_with_file(s.name.c_str(), gf.get()));
        GErrorHolder err;
        if (!gcab_folder_add_file(folder.get(), f.get(), FALSE, nullptr, &err.e)) return win::ERROR_FILE_NOT_FOUND;
        uint16_t date = 0, time = 0;
        toDosDateTime(s.modified, &date, &time);
        GDateTime* dt = g_date_time_new_utc(((date >> 9) & 0x7F) + 1980, (date >> 5) & 0x0F, date & 0x1F,
                                            time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
        gcab_file_set_date_time(f.get(), dt);
        g_date_time_unref(dt);
        gcab_file_set_attributes(f.get(), s.attributes & 0xFFFF);
    }
    GErrorHolder err;
    if (!gcab_cabinet_add_folder(cab.get(), folder.get(), &err.e)) return win::ERROR_INVALID_PARAMETER;
    GPtr<GFile> out(g_file_new_for_path(cabinet.c_str()));
    GPtr<GFileOutputStream> stream(
        g_file_replace(out.get(), nullptr, FALSE,
                       GFileCreateFlags(G_FILE_CREATE_REPLACE_DESTINATION | G_FILE_CREATE_PRIVATE), nullptr, &err.e));
    if (!stream) return win::ERROR_CANTWRITE;
    const bool written =
        gcab_cabinet_write_simple(cab.get(), G_OUTPUT_STREAM(stream.get()), nullptr, nullptr, nullptr, &err.e);
    // Closing completes the replacement, so its failure counts as a failed write. It needs its own
    // holder because `err` may already be set by the write.
    GErrorHolder closeErr;
    const bool closed = g_output_stream_close(G_OUTPUT_STREAM(stream.get()), nullptr, &closeErr.e);
    if (!written || !closed) {
        // A cabinet made for sending, not kept state.
        fs::remove(cabinet, ec);
        // The source files are read during the write, so one that vanished after the loop's check
        // shows up here as not found. When only the close failed, `err` is empty and the result is
        // ERROR_CANTWRITE.
        return err.e && err.e->domain == G_IO_ERROR && err.e->code == G_IO_ERROR_NOT_FOUND ? win::ERROR_FILE_NOT_FOUND
                                                                                           : win::ERROR_CANTWRITE;
    }
    return win::ERROR_SUCCESS;
}

bool isCabinet(const fs::path& cabinet) {
    Loaded l;
    return load(cabinet, l) == win::ERROR_SUCCESS;
}

// Appends to `out` without clearing it; with a null `out` only the result code is of use. Names
// are given as stored and have not been through isSafeMemberName(), so check them before using
// them as paths.
uint32_t listCabinet(const fs::path& cabinet, std::vector<Entry>* out) {
    Loaded l;
    const uint32_t rc = load(cabinet, l);
    if (rc != win::ERROR_SUCCESS) return rc;
    forEachFile(l.cab.get(), [&](GCabFile* f) {
        if (out) out->push_back(Entry{gcab_file_get_name(f), gcab_file_get_size(f), gcab_file_get_attributes(f),
                                      timeOf(f)});
    });
    return win::ERROR_SUCCESS;
}

namespace {

struct Staged {
    std::string stagingName;
    Entry entry;
};

struct ExtractContext {
    std::vector<Staged> staged;
    // Kept apart from the callback's result, because returning FALSE only tells gcab to leave that
    // file out.
    bool refused = false;
};

gboolean stageFile(GCabFile* f, gpointer user) {
    auto* ctx = static_cast<ExtractContext*>(user);
    const char* name = gcab_file_get_name(f);
    if (!name || !isSafeMemberName(name)) {
        ctx->refused = true;
        return FALSE;
    }
    // A flat, numbered name, "f0", "f1" and so on, so that members with equal names or in
    // different folders cannot collide in staging. The member's real name is kept in the entry.
    const std::string staging = "f" + std::to_string(ctx->staged.size());
    gcab_file_set_extract_name(f, staging.c_str());
    ctx->staged.push_back(Staged{staging, Entry{name, gcab_file_get_size(f), gcab_file_get_attributes(f), timeOf(f)}});
    return TRUE;
}

}  // namespace

uint32_t extractCabinet(const fs::path& cabinet, const fs::path& destination, uint32_t attributeMask) {
    Loaded l;
    uint32_t rc = load(cabinet, l);
    if (rc != win::ERROR_SUCCESS) return rc;
    // Every name is checked before anything is written.
    bool safe = true;
    forEachFile(l.cab.get(), [&](GCabFile* f) {
        const char* name = gcab_file_get_name(f);
        safe = safe && name && isSafeMemberName(name);
    });
    if (!safe) return win::ERROR_BAD_PATHNAME;

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (!fs::is_directory(destination, ec)) return win::ERROR_PATH_NOT_FOUND;
    // Inside the destination, so that the later rename() stays on one file system; it cannot move
    // files between two. mkdtemp() fills in the X's in this string itself.
    std::string tmpl = (destination / ".cabinet-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return win::fromErrno(errno);
    const fs::path staging = tmpl;
    // Runs on every return from here on, removing whatever was not moved out. It must outlive the
    // loop below, which takes its files from this folder.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            // The staging folder of an extraction, not kept state.
            fs::remove_all(p, e);
        }
    } cleanup{staging};

    ExtractContext ctx;
    GPtr<GFile> stagingFile(g_file_new_for_path(staging.c_str()));
    GErrorHolder err;
    if (!gcab_cabinet_extract(l.cab.get(), stagingFile.get(), stageFile, nullptr, &ctx, nullptr, &err.e) ||
        ctx.refused)
        return ctx.refused ? win::ERROR_BAD_PATHNAME : win::ERROR_INVALID_DATA;

    // Files are moved one by one: for a first member "dir\a.txt", f0 becomes dir/a.txt below the
    // destination. An error stops the loop and leaves the files already moved in place.
    for (const Staged& s : ctx.staged) {
        const fs::path from = staging / s.stagingName;
        const auto elements = elementsOf(s.entry.name);
        if (!makeFolders(destination, elements)) return win::ERROR_BAD_PATHNAME;
        fs::path to = destination;
        for (const auto& e : elements) to /= e;
        struct stat st;
        // Only an existing folder is refused. An existing file is replaced by the rename, and so
        // is a link, which is not followed; of two members with the same name the later one stays.
        if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return win::ERROR_ALREADY_EXISTS;
        // Extracted files: the caller makes what it keeps durable (platform/files/Durable.h).
        if (::rename(from.c_str(), to.c_str()) != 0) return win::fromErrno(errno);
        // Last-write time from the cabinet; the access time is left alone.
        struct timespec times[2] = {{0, UTIME_OMIT}, {s.entry.modified, 0}};
        ::utimensat(AT_FDCWD, to.c_str(), times, 0);
        (void)setFileAttributes(to, s.entry.attributes & attributeMask);
    }
    return win::ERROR_SUCCESS;
}

}  // namespace platform::cabinet
