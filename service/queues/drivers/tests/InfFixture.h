#pragma once
// A driver package for the installer tests: an INF that copies files from
// two disks into the driver, system and print-processor directories, and
// the files it names.
#include <string>

#include "service/queues/drivers/tests/TestSupport.h"

namespace drivers_test {

inline std::string acmeInf() {
    return R"([Version]
Signature="$Windows NT$"
Class=Printer
ClassGUID={4D36E979-E325-11CE-BFC1-08002BE10318}
Provider=%Acme%
DriverVer=07/18/2012,6.2.9200.16384

[Manufacturer]
%Acme%=Acme,NTx86,NTamd64

[Acme.NTamd64]
"Acme Laser" = ACME_LASER, ACME_HW1
"Acme PnP" = ACME_LASER, ACME_PNP
"Acme Thin" = ACME_THIN

[Acme.NTx86]
"Acme Laser" = WRONG_SECTION

[ControlFlags]
ExcludeFromSelect = ACME_PNP

[ACME_LASER]
CopyFiles = @acmedrv.dll, ACME_FILES, SYS_FILES, PROC_FILES, VENDOR_SETUP
DataSection = ACME_DATA
DataFile = acme.gpd
PrintProcessor = AcmeProc,acmeproc.dll

[ACME_DATA]
DriverFile = acmedrv.dll
ConfigFile = acmeui.dll
DefaultDataType = RAW

[ACME_THIN]
CopyFiles = @acmedrv.dll
DataSection = THIN_DATA

[THIN_DATA]
DefaultDataType = 123456789012345678901234567890

[ACME_FILES]
acmeui.dll
acmeres.dll
acme.gpd,acme_src.gpd
acmedrv.dll

[SYS_FILES]
acmesys.dll

[PROC_FILES]
acmeproc.dll

[DestinationDirs]
DefaultDestDir = 66000
SYS_FILES = 66002
PROC_FILES = 66001

[SourceDisksNames.amd64]
1 = %Disk%,,,\x64

[SourceDisksNames]
1 = %Disk%,,,\wrong
2 = %Disk%

[SourceDisksFiles]
acmedrv.dll = 1
acmeui.dll = 1
acmeres.dll = 1,res
acme_src.gpd = 2
acmesys.dll = 2
acmeproc.dll = 2

[Strings]
Acme="Acme Corp"
Disk="Acme disk"
)";
}

// Writes the INF (UTF-16LE with its mark) and its files below C:\pkg.
inline void writeAcmePackage(const fs::path& root, const std::string& inf = acmeInf()) {
    const fs::path pkg = root / "drives/c/pkg";
    std::u16string wide(inf.begin(), inf.end());
    writeFile(pkg / "acme.inf", utf16le(wide));
    writeFile(pkg / "x64/acmedrv.dll", "driver");
    writeFile(pkg / "x64/acmeui.dll", "ui");
    writeFile(pkg / "x64/res/acmeres.dll", "resources");
    writeFile(pkg / "acme_src.gpd", "gpd data");
    writeFile(pkg / "acmesys.dll", "system file");
    writeFile(pkg / "acmeproc.dll", "print processor");
}

// The INF with one text replaced.
inline std::string acmeInfWith(const std::string& from, const std::string& to) {
    std::string s = acmeInf();
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

}  // namespace drivers_test
