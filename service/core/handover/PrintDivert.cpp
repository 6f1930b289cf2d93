#include "service/core/handover/PrintDivert.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/paths/Paths.h"
#include "service/core/base/CQVLService.h"
#include "service/core/handover/Handover.h"
#include "service/core/jobs/JobFiles.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace fs = std::filesystem;

namespace {

bool isName(const std::u16string& name) { return platform::paths::isSinglePathElement(std::u16string_view(name)); }

std::optional<fs::path> folderOf(const std::u16string& windowsFolder) {
    if (windowsFolder.empty()) return std::nullopt;
    return nativeJobPath(windowsFolder);
}

// CopyFile with fail-if-exists.
bool copyNew(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    return fs::copy_file(from, to, fs::copy_options::none, ec) && !ec;
}

bool writeAll(std::FILE* file, const uint8_t* data, uint32_t length) {
    return length == 0 || std::fwrite(data, 1, length, file) == length;
}

}  // namespace

int16_t divertCopy(const DivertRequest& r, const uint8_t* data, uint32_t length, const std::u16string& spoolFolder,
                   const std::u16string& divertFolder, const std::u16string& tempFolder) {
    if (divertFolder.empty()) return DIVERT_NO_FOLDER;
    if (r.kind != 1 && r.kind != 2) return DIVERT_BAD_KIND;

    const bool uuidOk = isJobUuid(r.jobUuid);
    std::optional<fs::path> source;
    if (uuidOk)
        if (auto spool = folderOf(spoolFolder)) source = *spool / (r.jobUuid + ".quorvel.h");
    std::optional<fs::path> targetFolder = folderOf(divertFolder);
    if (targetFolder && !r.subFolder.empty()) {
        if (isName(r.subFolder))
            *targetFolder /= fs::path(r.subFolder);
        else
            targetFolder.reset();
    }
    const auto targetFile = [&](const std::u16string& name) -> std::optional<fs::path> {
        if (!targetFolder || !isName(name)) return std::nullopt;
        return *targetFolder / fs::path(name);
    };

    if (r.kind == 1) {
        const auto first = targetFile(r.firstName);
        const bool copied = source && first && copyNew(*source, *first);
        const auto second = targetFile(r.secondName);
        std::FILE* out = second ? std::fopen(second->c_str(), "wb") : nullptr;
        if (!out) return DIVERT_NO_DATA_FILE;
        const bool written = writeAll(out, data, length);
        std::fclose(out);
        (void)written;
        return copied ? DIVERT_COPIED : DIVERT_COPY_FAILED;
    }

    // Kind 2: the data block followed by the job's file, through a temporary file.
    if (!uuidOk) return DIVERT_NO_JOB_FILE;
    const auto temp = folderOf(tempFolder);
    if (!temp) return DIVERT_NO_DATA_FILE;
    const fs::path tempFile = *temp / (r.jobUuid + ".temp");
    std::FILE* out = std::fopen(tempFile.c_str(), "wb");
    if (!out) return DIVERT_NO_DATA_FILE;
    bool ok = writeAll(out, data, length);
    std::FILE* in = source ? std::fopen(source->c_str(), "rb") : nullptr;
    if (!in) {
        std::fclose(out);
        std::remove(tempFile.c_str());
        return DIVERT_NO_JOB_FILE;
    }
    char chunk[8192];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, in);
        if (n == 0) break;
        if (std::fwrite(chunk, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    const auto first = targetFile(r.firstName);
    // A temporary file that could not be written whole is not passed on.
    const bool copied = ok && first && copyNew(tempFile, *first);
    std::remove(tempFile.c_str());
    return copied ? DIVERT_COPIED : DIVERT_COPY_FAILED;
}

void printDivertCopy(trans::CQVLCommClass& connection, const std::u16string& spoolFolder,
                     const std::u16string& divertFolder, const std::u16string& tempFolder) {
    DivertRequest request;
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    int parsed = 1;
    try {
        parsed = connection.parseCommand54(request.jobUuid, request.kind, data, length, request.subFolder,
                                           request.firstName, request.secondName);
    } catch (...) {
        parsed = 1;
    }
    if (connection.sessionConnection) connection.sessionConnection->closeConnection();
    connection.sessionConnection.reset();
    if (parsed != 0) return;
    const int16_t result = divertCopy(request, data.get(), data ? length : 0, spoolFolder, divertFolder, tempFolder);
    data.reset();
    connection.sendCommand55(request.jobUuid, result);
}

void handlePrintDivert(CQVLService& service, trans::CQVLCommClass& connection) {
    printDivertCopy(connection, service.getSpoolPath(), service.getPrintDivertTargetDirectory(), service.getTempDir());
}

}  // namespace client
