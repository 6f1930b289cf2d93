#pragma once
// Printer models offered by driver INF files, and the INF of a driver
// package folder that offers a wanted model.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/setupapi/SetupApi.h"

// One model of an INF: its manufacturer and model name as the INF's strings
// resolve them.
struct DriverModelEntry {
    std::u16string manufacturer;
    std::u16string model;
};

class DriverPackageInfo {
public:
    DriverPackageInfo() = default;
    DriverPackageInfo(const DriverPackageInfo&) = delete;
    DriverPackageInfo& operator=(const DriverPackageInfo&) = delete;

    // Appends the models of the INF (a Windows path, or a native path inside
    // the system root), read once for each language the INF has strings
    // for. 0 when the INF was read to its end, 1 when it was refused or the
    // reading stopped early; callers use the model list, not the result.
    int parseDriverPackageInf(const std::u16string& infPath, bool checkPrinterClass, bool useBestDecoration);
    // The path of the first INF below the folder (in the order of the file
    // list) that offers `model` (exact comparison); empty when none does.
    std::u16string findDriverPackageInf(const std::u16string& model, const std::u16string& folder,
                                        bool checkPrinterClass, bool useBestDecoration);
    // True when some model's name equals `model` ignoring case.
    bool hasModel(const std::u16string& model) const;
    bool getModelAt(size_t index, std::u16string& manufacturer, std::u16string& model) const;
    // The platform decoration chosen among fields 2..fieldCount of the
    // current Manufacturer line; empty when none fits this machine.
    std::u16string selectDecoration(uint32_t fieldCount);

    size_t modelCount() const { return models_.size(); }
    const std::vector<DriverModelEntry>& models() const { return models_; }

    // The languages the INF is read in: 0x0409, then every "[Strings.LLLL]"
    // of the file, the last one first, duplicates kept (256 at most). The
    // thread locale ends at the last one: the file's first strings section.
    static std::vector<uint16_t> infLanguages(const std::string& fileBytes);
    // The INF files below a folder (a Windows path), as paths relative to it
    // with "\" between folders; each folder's files are listed by name and
    // put at the front of the list, files of sub-folders after their own.
    static std::vector<std::u16string> findInfFiles(const std::u16string& folder);

private:
    // false: stop reading this INF (also in its other languages).
    bool readModels(platform::setupapi::HINF inf, bool checkPrinterClass, bool useBestDecoration);
    void addModel(const std::u16string& manufacturer, const std::u16string& model);

    platform::setupapi::INFCONTEXT manufacturerContext_{};
    platform::setupapi::INFCONTEXT modelContext_{};
    std::u16string currentDecoration_;
    uint32_t osMajor_ = 0;
    uint32_t osMinor_ = 0;
    uint16_t architecture_ = 0;
    platform::setupapi::INFCONTEXT versionContext_{};
    std::vector<DriverModelEntry> models_;
};

// The service's reader of the inbox INF (printer-class check and best
// decoration both off), for the service object's start-up hook.
std::shared_ptr<DriverPackageInfo> parseInboxDriverPackage(const std::u16string& ntPrintInfPath);
