#pragma once
// A workstation whose install folder holds the configuration helper (its
// launcher form, with rundll32 beside it) and a recorder program that
// appends its working folder and arguments to a log; the inbox INF and
// driver packages may offer several models of the maker's driver.
#include <sys/stat.h>

#include <cstdlib>
#include <initializer_list>

#include "service/core/install/tests/InstallTestSupport.h"
#include "testing/Files.h"

namespace install_test {

using quorvel::testing::readFile;

inline constexpr char16_t kSecondModel[] = u"Maker Office 2";

// The maker's INF offering each of `models`.
inline std::string makerInfOffering(std::initializer_list<std::string> models) {
    std::string lines;
    for (const auto& m : models) lines += "\"" + m + "\" = MAKER_OFFICE\r\n";
    std::string inf = makerInf();
    const std::string one = "\"Maker Office 1\" = MAKER_OFFICE\r\n";
    inf.replace(inf.find(one), one.size(), lines);
    return inf;
}

// The lines of a log, without their line ends.
inline std::vector<std::string> logLines(const fs::path& log) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!fs::exists(log, ec)) return lines;
    const std::string text = readFile(log);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

class PrintUiWorkstation : public Workstation {
protected:
    void SetUp() override {
        Workstation::SetUp();
        if (HasFatalFailure()) return;
        programs_ = root_.path() / "drives/c/Program Files/Quorvel";
        fs::create_directories(programs_);
        fs::create_symlink(LAUNCHER_PATH, programs_ / "quorvelconfig");
        fs::create_symlink(RUNDLL32_PATH, programs_ / "rundll32");
        // The service's own programs are those of this folder.
        const char* old = std::getenv("QUORVEL_INSTALL_DIR");
        if (old) oldInstallDir_ = old;
        ::setenv("QUORVEL_INSTALL_DIR", programs_.c_str(), 1);
        log_ = root_.path() / "commands.log";
        release_ = root_.path() / "release";
        // "record TAG ARGS...": one line "TAG STATE|folder|ARG|ARG...", STATE
        // "driver" when the spooler holds the maker's driver file, else "-";
        // TAG fail exits 3, TAG hang waits for the release file (at most a
        // minute).
        writeRecorder(programs_ / "record");
    }
    void TearDown() override {
        writeFile(release_, "");
        if (oldInstallDir_) ::setenv("QUORVEL_INSTALL_DIR", oldInstallDir_->c_str(), 1);
        else ::unsetenv("QUORVEL_INSTALL_DIR");
        Workstation::TearDown();
    }
    void writeRecorder(const fs::path& file) {
        const fs::path driverFile = root_.path() / "drives/c/Windows/System32/spool/drivers/x64/3/makerdrv.dll";
        writeFile(
            file,
            "#!/bin/sh\n"
            "tag=\"$1\"; shift\n"
            "state=-; [ -e '" +
                driverFile.string() +
                "' ] && state=driver\n"
                "{ printf '%s %s|%s' \"$tag\" \"$state\" \"$(pwd -P)\"; for a in \"$@\"; do printf '|%s' \"$a\"; done;"
                " printf '\\n'; } >> '" +
                log_.string() +
                "'\n"
                "case \"$tag\" in\n"
                "fail) exit 3 ;;\n"
                "hang) i=0; while [ ! -e '" +
                release_.string() +
                "' ] && [ $i -lt 600 ]; do"
                " sleep 0.1; i=$((i+1)); done ;;\n"
                "esac\nexit 0\n");
        ::chmod(file.c_str(), 0755);
    }
    // Service configuration for the printui route (InstallDir names the
    // folder above), with `settings` as extra DWORD values.
    void startPrintUiService(const std::vector<std::pair<std::u16string, uint32_t>>& settings = {}) {
        startService(settings);
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"InstallDir",
                                   u"C:\\Program Files\\Quorvel\\"));
    }
    // A driver package cabinet in the server's file folder holding the
    // maker's INF for `models`, its files and `extra` {name, bytes} files.
    fs::path writePackage(const std::string& cabName, std::initializer_list<std::string> models,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        const fs::path src = root_.path() / ("source-" + cabName);
        writeFile(src / "maker.inf", utf16le(makerInfOffering(models)));
        writeFile(src / "makerdrv.dll", "maker driver");
        writeFile(src / "maker.gpd", "maker data");
        std::vector<platform::cabinet::SourceFile> files = {{src / "maker.inf", "maker.inf", 0, 0},
                                                            {src / "makerdrv.dll", "makerdrv.dll", 0, 0},
                                                            {src / "maker.gpd", "maker.gpd", 0, 0}};
        for (const auto& [name, bytes] : extra) {
            writeFile(src / name, bytes);
            files.push_back({src / name, name, 0, 0});
        }
        const fs::path cab = fs::path(server_.fileFolder()) / cabName;
        EXPECT_EQ(platform::cabinet::createCabinet(cab, files), 0u);
        return cab;
    }
    // The inbox INF (ntprint.inf) offering `models`, with the driver's files.
    void writeInboxInf(std::initializer_list<std::string> models) {
        const fs::path inf = root_.path() / "drives/c/Windows/inf";
        writeFile(inf / "ntprint.inf", utf16le(makerInfOffering(models)));
        writeFile(inf / "makerdrv.dll", "maker driver");
        writeFile(inf / "maker.gpd", "maker data");
    }
    uint32_t printerAttributes(const std::u16string& printer) {
        uint32_t attributes = 0;
        EXPECT_TRUE(getPrinterAttributes(printer, attributes));
        return attributes;
    }

    fs::path programs_, log_, release_;
    std::optional<std::string> oldInstallDir_;
};

}  // namespace install_test
