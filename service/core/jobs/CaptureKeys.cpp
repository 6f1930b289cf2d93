#include "service/core/jobs/CaptureKeys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/bytes/ByteCursor.h"
#include "service/core/jobs/JobFiles.h"
#include "foundation/src/pipe/PrintJobInfo.h"

namespace client {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeySize = 16;

// FNV-1a, 64 bits, from two different starts: 128 bits of key.
struct Fnv {
    uint64_t h;
    void add(uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    void add16(uint16_t v) {
        add(uint8_t(v));
        add(uint8_t(v >> 8));
    }
    void add32(uint32_t v) {
        add16(uint16_t(v));
        add16(uint16_t(v >> 16));
    }
};

void toBytes(const CaptureKey& key, uint8_t* out) {
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(key.high >> (56 - 8 * i));
        out[8 + i] = uint8_t(key.low >> (56 - 8 * i));
    }
}

CaptureKey fromBytes(const uint8_t* in) {
    CaptureKey key;
    for (int i = 0; i < 8; ++i) {
        key.high = (key.high << 8) | in[i];
        key.low = (key.low << 8) | in[8 + i];
    }
    return key;
}

std::string errnoText(const char* step, const fs::path& path, int code) {
    return std::string(step) + " " + path.string() + ": " + std::strerror(code);
}

}  // namespace

CaptureKey captureKeyOf(const PrintJobInfo& info) {
    const auto& job = info.job;
    if (job.JobId == 0) return {};
    Fnv a{0xcbf29ce484222325ull}, b{0x84222325cbf29ce4ull};
    auto add16 = [&](uint16_t v) {
        a.add16(v);
        b.add16(uint16_t(v ^ 0x5a5a));
    };
    // Printer names are compared without case, as the spooler does.
    for (char16_t c : job.pPrinterName.str()) add16(uint16_t(c >= u'a' && c <= u'z' ? c - 32 : c));
    add16(0);
    a.add32(job.JobId);
    b.add32(~job.JobId);
    const auto& t = job.Submitted;
    for (uint16_t v : {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}) add16(v);
    CaptureKey key{a.h, b.h};
    if (key.empty()) key.low = 1;
    return key;
}

std::string captureKeyText(const CaptureKey& key) {
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(key.high),
                  static_cast<unsigned long long>(key.low));
    return text;
}

std::u16string captureFileId(const CaptureKey& key, const std::u16string& spoolFile) {
    Fnv a{key.high}, b{key.low};
    const size_t cut = spoolFile.find_last_of(u"\\/");
    for (char16_t c : spoolFile.substr(cut == std::u16string::npos ? 0 : cut + 1)) {
        a.add16(uint16_t(c));
        b.add16(uint16_t(c ^ 0xa5a5));
    }
    uint8_t bytes[16];
    toBytes({a.h, b.h}, bytes);
    bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x50);  // name-based
    bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char16_t hex[] = u"0123456789abcdef";
    std::u16string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += u'-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

CaptureKeys::~CaptureKeys() {
    if (fd_ >= 0) ::close(fd_);
}

bool CaptureKeys::open(const fs::path& folder, std::string* error) {
    std::lock_guard lock(mu_);
    file_ = folder / kCaptureKeysName;
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(file_, std::ios::binary);
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A key cut short by a crash while it was appended is dropped.
    const size_t count = bytes.size() / kKeySize;
    const size_t first = count > kKeptKeys ? count - kKeptKeys : 0;
    for (size_t i = first; i < count; ++i) taken_.insert(fromBytes(bytes.data() + i * kKeySize));
    if (count > 2 * kKeptKeys || bytes.size() % kKeySize != 0) {
        const size_t from = first * kKeySize;
        if (!writeFileDurably(file_, bytes.data() + from, count * kKeySize - from, true, error)) return false;
    }
    std::error_code ec;
    const bool existed = fs::exists(file_, ec);
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        if (error) *error = errnoText("cannot open", file_, errno);
        return false;
    }
    return existed || syncFolder(folder, error);
}

CaptureKeys::Claim CaptureKeys::claim(const CaptureKey& key) {
    if (key.empty()) return Claim::claimed;
    std::lock_guard lock(mu_);
    if (taken_.count(key)) return Claim::taken;
    return claimed_.insert(key).second ? Claim::claimed : Claim::busy;
}

void CaptureKeys::taken(const CaptureKey& key) {
    if (key.empty()) return;
    std::lock_guard lock(mu_);
    claimed_.erase(key);
    if (taken_.insert(key).second) unwritten_.push_back(key);
}

void CaptureKeys::release(const CaptureKey& key) {
    std::lock_guard lock(mu_);
    claimed_.erase(key);
}

bool CaptureKeys::known(const CaptureKey& key) const {
    std::lock_guard lock(mu_);
    return taken_.count(key) > 0;
}

bool CaptureKeys::appendLocked(std::string* error) {
    if (unwritten_.empty()) return true;
    if (fd_ < 0) {
        if (error) *error = "the keys of taken captures are not kept on disk";
        return false;
    }
    std::vector<uint8_t> bytes(unwritten_.size() * kKeySize);
    for (size_t i = 0; i < unwritten_.size(); ++i) toBytes(unwritten_[i], bytes.data() + i * kKeySize);
    // One write: O_APPEND puts it whole at the end.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n != ssize_t(bytes.size())) {
        const int code = n < 0 ? errno : ENOSPC;
        if (n > 0) (void)!::ftruncate(fd_, ::lseek(fd_, 0, SEEK_END) - n);
        if (error) *error = errnoText("cannot write", file_, code);
        return false;
    }
    unwritten_.clear();
    unsynced_ = true;
    return true;
}

bool CaptureKeys::sync(std::string* error) {
    std::lock_guard lock(mu_);
    if (!appendLocked(error)) return false;
    if (!unsynced_) return true;
    if (::fdatasync(fd_) != 0) {
        if (error) *error = errnoText("cannot flush", file_, errno);
        return false;
    }
    unsynced_ = false;
    return true;
}

}  // namespace client
