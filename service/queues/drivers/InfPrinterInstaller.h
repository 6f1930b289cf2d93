#pragma once
// Installs a printer driver from an INF file by reading the INF itself and
// calling the print spooler: checks the INF, finds the model, copies the
// driver files, installs the model's language monitor and print processor,
// registers the driver (level 6) and can then add a local printer for it.
//
// Paths are Windows paths ("C:\...") or native paths inside the system root.
// One installer per install: construct, installDriver, optionally
// addPrinter, destroy.
#include <cstdint>
#include <string>

#include "platform/setupapi/SetupApi.h"

class CInfPrinterInstaller {
public:
    CInfPrinterInstaller() = default;
    ~CInfPrinterInstaller();
    CInfPrinterInstaller(const CInfPrinterInstaller&) = delete;
    CInfPrinterInstaller& operator=(const CInfPrinterInstaller&) = delete;

    // True when the driver `model` (also the driver's name) was registered.
    // refusePnpModels 1 refuses models of the ControlFlags exclusion lists.
    // `message` receives the outcome text when given.
    bool installDriver(const std::u16string& infPath, const std::u16string& model, int refusePnpModels,
                       std::u16string* message = nullptr);
    // Adds a local printer on the driver and port with the print processor
    // and data type the install found. True when the printer was created.
    bool addPrinter(std::u16string driverName, std::u16string portName, std::u16string printerName);

    // Steps of installDriver.
    bool validateInf(int refusePnpModels, const std::u16string& infPath, const std::u16string& model);
    bool findModel(int refusePnpModels, const std::u16string& model);
    std::u16string selectDecoration(uint32_t fieldCount);
    // The DriverVer line of the install section, else of [Version]: the
    // driver date (FILETIME) and the version packed 16:16:16:16.
    bool readDriverVer(uint64_t* driverDate, uint64_t* driverVersion);
    // false (and the error's text as the message) when an error is pending.
    bool getLastErrorText();

    const std::u16string& message() const { return message_; }
    const std::u16string& installSection() const { return installSection_; }
    const std::u16string& hardwareId() const { return hardwareId_; }
    const std::u16string& manufacturer() const { return manufacturer_; }
    const std::u16string& provider() const { return provider_; }
    const std::u16string& printProcessor() const { return printProcessor_; }
    const std::u16string& defaultDataType() const { return defaultDataType_; }
    const std::u16string& driverDirectory() const { return driverDirectory_; }
    // The dependent files, each followed by a NUL.
    const std::u16string& dependentFiles() const { return dependentFiles_; }

private:
    bool failWith(const char16_t* text);
    bool failWithError(uint32_t code);

    uint32_t osMajor_ = 0;
    uint32_t osMinor_ = 0;
    uint16_t architecture_ = 0;
    platform::setupapi::HINF inf_ = nullptr;
    std::u16string message_;
    std::u16string infFolder_;
    std::u16string driverDirectory_;
    platform::setupapi::INFCONTEXT context_{};
    std::u16string currentDecoration_;
    std::u16string installSection_;
    std::u16string hardwareId_;
    std::u16string dependentFiles_;
    std::u16string defaultDataType_;
    std::u16string manufacturer_;
    std::u16string provider_;
    std::u16string printProcessor_;
    uint32_t lastError_ = 0;
};

// The spooler's printer-driver directory (local server, this machine's
// environment); ERROR_SUCCESS or the spooler's error.
uint32_t getPrinterDriverDirectory(std::u16string* directory);
