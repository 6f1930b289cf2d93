/*
 * Installs a printer driver by reading its INF and passing the results to the print spooler.
 * installDriver drives the sequence: validateInf opens the INF and has findModel pick the install
 * section, on which the later steps depend; then the files are copied, included INFs are appended,
 * the monitor and print processor are added, and the driver record is registered. The open INF,
 * the install section and the texts found are kept in members shared by these steps. Failures put
 * their text in `message_` and return false. addPrinter uses the print processor and data type
 * that installDriver stored, so it has to come after it.
 */
#include "service/queues/drivers/InfPrinterInstaller.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "foundation/src/system/OsUtils.h"
#include "platform/WinError.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/InfCommon.h"
#include "service/queues/drivers/InfDriverFileCopy.h"

namespace setup = platform::setupapi;
namespace spl = platform::spooler;
namespace win = platform::win;

namespace {

// Compared character by character with the ClassGUID line, so the upper-case spelling matters.
constexpr char16_t kPrinterClassGuid[] = u"{4D36E979-E325-11CE-BFC1-08002BE10318}";
// Texts of the driver record hold at most 259 characters; the driver name 255.
constexpr size_t kMaxRecordText = 259;
constexpr size_t kMaxDriverName = 255;

bool field(const setup::INFCONTEXT& c, uint32_t index, std::u16string* out, size_t buffer = 0) {
    return setup::setupGetStringField(c, index, out, buffer);
}

// The value of `key` (field 1) in the section; false when there is none.
bool sectionValue(setup::HINF inf, const std::u16string& section, const char16_t* key, std::u16string* out,
                  size_t buffer = 0) {
    // When the key is missing, the && stops before the read and *out keeps what it held. Callers
    // can therefore try a second section or keep a default.
    setup::INFCONTEXT c;
    return setup::setupFindFirstLine(inf, section, key, &c) && field(c, 1, out, buffer);
}

// Days from 1601-01-01 to the date, or -1 for no valid calendar date.
int64_t daysSince1601(int64_t year, int64_t month, int64_t day) {
    // The years are those a Windows SYSTEMTIME allows. The month has to be checked here, before it
    // serves as an index into kDays.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1) return -1;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Only February gains a day: 29 February passes for 2000, but not for 1900, which is divisible
    // by 100 and not by 400.
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return -1;
    // Days from civil (proleptic Gregorian), shifted to 1601.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    // Years are counted from March, with January and February belonging to the year before, so a
    // leap day falls at the end of the year. An era is 400 such years, or 146097 days.
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    // Day of the year counted from 1 March: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5
    // = 306.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1601-01-01, era is 4, yoe 0 and doe 306, so this gives 584388 + 306 - 719468 = -134774,
    // and the sum below returns 0.
    const int64_t fromEpoch = era * 146097 + doe - 719468;  // days since 1970-01-01
    return fromEpoch + 134774;                               // 1601-01-01 .. 1970-01-01
}

// The leading decimal number of a text (0 when it has none), as _wtoi reads it.
int64_t leadingNumber(std::u16string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        v = v * 10 + (s[i] - u'0');
        // Stops soon after the value passes 32 bits, so a long run of digits cannot overflow `v`.
        // The result is then the number read so far, not a fixed maximum.
        if (v > 0xFFFFFFFFll) break;
    }
    return negative ? -v : v;
}

// Splits `s` at `sep` into `count` numbers; the last takes the whole rest.
std::vector<int64_t> numbers(std::u16string_view s, char16_t sep, size_t count) {
    // The result has exactly `count` entries, so callers may index it without a check. Missing
    // parts become 0: "6.1.7600" split at '.' into 4 gives 6, 1, 7600, 0.
    std::vector<int64_t> out;
    for (size_t i = 0; i < count; ++i) {
        if (i + 1 == count) {
            out.push_back(leadingNumber(s));
            break;
        }
        const size_t at = s.find(sep);
        out.push_back(leadingNumber(s.substr(0, at)));
        s = at == std::u16string_view::npos ? std::u16string_view() : s.substr(at + 1);
    }
    return out;
}

// Splits "name,file" at the first comma (no comma: the whole text is the name).
void splitAtComma(const std::u16string& value, std::u16string* name, std::u16string* file) {
    // The split is at the first comma only and nothing is trimmed, so spaces around the comma stay
    // in the parts.
    const size_t comma = value.find(u',');
    *name = value.substr(0, comma);
    *file = comma == std::u16string::npos ? u"" : value.substr(comma + 1);
}

}  // namespace

uint32_t getPrinterDriverDirectory(std::u16string* directory) {
    // Asks twice: with size 0 to learn the size, then with that size. "Insufficient buffer" is the
    // expected answer to the first call; any other error is returned at once. *directory is
    // written only on success, and a null pointer is accepted.
    uint32_t needed = 0;
    std::u16string out;
    uint32_t rc = spl::getPrinterDriverDirectory(u"", u"", 1, &out, 0, &needed);
    if (rc != win::ERROR_INSUFFICIENT_BUFFER && rc != win::ERROR_SUCCESS) return rc;
    rc = spl::getPrinterDriverDirectory(u"", u"", 1, &out, needed, &needed);
    if (rc == win::ERROR_SUCCESS && directory) *directory = out;
    return rc;
}

// validateInf leaves the INF open for the later steps, so the handle is closed here; it is null
// when no INF was opened.
CInfPrinterInstaller::~CInfPrinterInstaller() {
    if (inf_) setup::setupCloseInfFile(inf_);
}

// Returns false so that a caller can report and leave in one statement. `lastError_` is not
// changed.
bool CInfPrinterInstaller::failWith(const char16_t* text) {
    message_ = text;
    return false;
}

// A code of 0 is replaced, because getLastErrorText takes 0 as "no error" and would return true.
// With the replacement this function returns false for any code.
bool CInfPrinterInstaller::failWithError(uint32_t code) {
    lastError_ = code ? code : win::ERROR_INVALID_FUNCTION;
    return getLastErrorText();
}

// With no pending error the message stays as it was. A code the system has no text for is shown as
// a number: 5 would become "Error 0x00000005".
bool CInfPrinterInstaller::getLastErrorText() {
    if (lastError_ == 0) return true;
    std::string text = quorvel::os::getSystemErrorText(lastError_);
    if (text.empty()) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "Error 0x%08X\r\n", lastError_);
        text = buf;
    }
    message_ = platform::text::toUtf16(text, platform::text::substitute);
    return false;
}

bool CInfPrinterInstaller::installDriver(const std::u16string& infPath, const std::u16string& model,
                                         int refusePnpModels, std::u16string* message) {
    // The failing returns below go through this, so the caller's `message` gets the text that the
    // failing step left in `message_`.
    auto done = [&](bool ok) {
        if (message) *message = message_;
        return ok;
    };
    // 1. The INF must be readable.
    {
        // The probe turns a missing or unreadable INF into a system error text, before the INF
        // parser would report it as invalid. The block closes the stream before the INF is opened
        // for parsing.
        const auto native = setup::nativePath(infPath);
        std::ifstream probe;
        if (native) probe.open(*native, std::ios::binary);
        if (!native || !probe) return done(failWithError(win::ERROR_FILE_NOT_FOUND));
    }
    // 2. The INF folder and the machine.
    const size_t cut = infPath.find_last_of(u"/\\");
    infFolder_ = cut == std::u16string::npos ? infPath : infPath.substr(0, cut);
    const auto facts = client::inf::readMachineFacts();
    // Stored before validateInf runs, because findModel and selectDecoration rebuild their
    // MachineFacts from these members.
    osMajor_ = facts.major;
    osMinor_ = facts.minor;
    architecture_ = facts.architecture;
    // 3.
    if (!validateInf(refusePnpModels, infPath, model)) return done(false);
    // 4. Files, when the spooler names its driver directory.
    if (getPrinterDriverDirectory(&driverDirectory_) == win::ERROR_SUCCESS) {
        // Needs the open INF and the install section, so it follows validateInf. The dependent
        // files go into the driver record further down.
        const client::inf::DriverFileCopy copied =
            client::inf::copyDriverFiles({inf_, infFolder_, driverDirectory_, facts}, installSection_);
        dependentFiles_ = copied.dependentFiles;
        if (copied.missing) return done(failWith(copied.missing));
        // The copy's error, 0 included, replaces any earlier one; getLastErrorText then decides
        // whether the install goes on.
        lastError_ = copied.error;
        if (!getLastErrorText()) return done(false);
    }
    // 5. The environment of this machine's architecture.
    std::u16string environment;
    switch (architecture_) {
    case client::inf::kArchX86: environment = u"Windows NT x86"; break;
    case client::inf::kArchX64: environment = u"Windows x64"; break;
    case client::inf::kArchIa64: environment = u"Windows IA64"; break;
    default: environment = spl::kEnvironment; break;
    }
    // 6. Included INF files.
    setup::INFCONTEXT c;
    // The included INFs are appended to the open one, so the searches below also see their
    // sections. This has to happen before the data section is looked up, as it may lie in one of
    // them. One name that cannot be opened ends the install.
    for (bool found = setup::setupFindFirstLine(inf_, installSection_, u"Include", &c); found;
         found = setup::setupFindNextMatchLine(c, u"Include", &c)) {
        const uint32_t n = setup::setupGetFieldCount(c);
        for (uint32_t f = 1; f <= n; ++f) {
            std::u16string name;
            if (!field(c, f, &name) || !setup::setupOpenAppendInfFile(name, inf_))
                return done(failWith(u"INF File not found which specified in Include directive of Install Section."));
        }
    }
    // 7. The data section.
    std::u16string dataSection;
    if (!setup::setupFindFirstLine(inf_, installSection_, u"DataSection", &c))
        return done(failWithError(setup::lastError()));
    // The line's text is the name of the section; the count test refuses one that is absent or has
    // no lines.
    if (!setup::setupGetLineText(c, &dataSection) || setup::setupGetLineCount(inf_, dataSection) < 1)
        return done(failWith(u"DataSetion section not found in INF File(s)."));
    // 8. The driver record's defaults. A driver whose INF names no language
    // monitor is registered without one.
    std::u16string driverFile, dataFile, configFile, helpFile, languageMonitor;
    // Set before the INF is searched, so they stay in force when it names no data type or print
    // processor. addPrinter uses them too.
    defaultDataType_ = u"RAW";
    printProcessor_ = u"WinPrint";
    // 9.
    sectionValue(inf_, installSection_, u"DataFile", &dataFile, kMaxRecordText + 1);
    sectionValue(inf_, dataSection, u"DriverFile", &driverFile, kMaxRecordText + 1);
    // For the data file the install section has priority; the data section is asked only when that
    // gave nothing.
    if (dataFile.empty()) sectionValue(inf_, dataSection, u"DataFile", &dataFile, kMaxRecordText + 1);
    sectionValue(inf_, dataSection, u"ConfigFile", &configFile, kMaxRecordText + 1);
    sectionValue(inf_, dataSection, u"HelpFile", &helpFile, kMaxRecordText + 1);
    // 10.-12. Values of the data section, else of the install section.
    auto dataOrInstall = [&](const char16_t* key, setup::INFCONTEXT* line) {
        // The data section is searched first, so its line hides one of the same name in the
        // install section.
        return setup::setupFindFirstLine(inf_, dataSection, key, line) ||
               setup::setupFindFirstLine(inf_, installSection_, key, line);
    };
    std::u16string value;
    if (dataOrInstall(u"DefaultDataType", &c) && field(c, 1, &value, 23)) defaultDataType_ = value;
    // The whole line is read instead of one field, because name and file stand on it separated by
    // a comma.
    if (dataOrInstall(u"LanguageMonitor", &c) && setup::setupGetLineText(c, &value, kMaxRecordText + 1)) {
        std::u16string file;
        splitAtComma(value, &languageMonitor, &file);
        // With a file, the monitor is added now, before the driver record that refers to it by
        // name. Without one, the name alone goes into the record.
        if (!file.empty()) {
            spl::MonitorInfo m;
            m.pName = languageMonitor;
            m.pEnvironment = environment;
            m.pDLLName = file;
            const uint32_t rc = spl::addMonitor(u"", 2, m);
            // A monitor that is already there counts as success, so installing a second model that
            // uses it does not fail.
            if (rc != win::ERROR_SUCCESS && rc != win::ERROR_PRINT_MONITOR_ALREADY_INSTALLED)
                return done(failWithError(rc));
        }
    }
    // Handled like the monitor: the name replaces the default, and the processor is added only
    // when the line also names a file.
    if (dataOrInstall(u"PrintProcessor", &c) && setup::setupGetLineText(c, &value, kMaxRecordText + 1)) {
        std::u16string name, file;
        splitAtComma(value, &name, &file);
        printProcessor_ = name;
        if (!file.empty()) {
            const uint32_t rc = spl::addPrintProcessor(u"", u"", file, name);
            if (rc != win::ERROR_SUCCESS && rc != win::ERROR_PRINT_PROCESSOR_ALREADY_INSTALLED)
                return done(failWithError(rc));
        }
    }
    // 13. The driver record.
    spl::DriverInfo d;
    d.cVersion = osMajor_ >= 5 ? 3 : 2;
    d.pName = model;
    d.pEnvironment = environment;
    // Files the INF does not name fall back: driver and data file to the install section's name,
    // the configuration file to the driver file. A section UNIDRV.DLL with none of the three keys
    // gives that name for all three.
    d.pDriverPath = driverFile.empty() ? installSection_ : driverFile;
    d.pDataFile = dataFile.empty() ? installSection_ : dataFile;
    d.pConfigFile = configFile.empty() ? d.pDriverPath.str() : configFile;
    if (!helpFile.empty()) d.pHelpFile = helpFile;
    d.pDependentFiles = client::inf::splitNulList(dependentFiles_);
    if (!languageMonitor.empty()) d.pMonitorName = languageMonitor;
    d.pDefaultDataType = defaultDataType_;
    uint64_t date = 0, version = 0;
    // Without a readable DriverVer line the record's date and version are left as constructed.
    if (readDriverVer(&date, &version)) {
        d.ftDriverDate = date;
        d.dwlDriverVersion = version;
    }
    d.pszMfgName = manufacturer_;
    d.pszHardwareID = hardwareId_;
    d.pszProvider = provider_;
    if (model.size() > kMaxDriverName) return done(failWithError(win::ERROR_INVALID_PARAMETER));
    // 14.
    const uint32_t rc = spl::addPrinterDriverEx(u"", 6, d, spl::APD_COPY_NEW_FILES);
    if (rc != win::ERROR_SUCCESS) return done(failWithError(rc));
    // After success the text goes only to the caller's `message`; message() returns an empty
    // string.
    message_.clear();
    if (message) *message = u"Driver Installed Successfully";
    return true;
}

bool CInfPrinterInstaller::validateInf(int refusePnpModels, const std::u16string& infPath,
                                       const std::u16string& model) {
    // A second call would otherwise lose the handle still held from the first.
    if (inf_) setup::setupCloseInfFile(inf_);
    inf_ = setup::setupOpenInfFile(infPath, u"", setup::INF_STYLE_WIN4);
    if (!inf_) return failWith(u"Invalid INF File");
    (void)setup::setupOpenAppendInfFile(u"", inf_);  // the layout file is optional

    std::u16string value;
    // ClassGUID is consulted only when there is no Class line; a Class other than "Printer" fails
    // even if a ClassGUID line would match.
    if (setup::setupFindFirstLine(inf_, u"Version", u"Class", &context_)) {
        if (!setup::setupGetLineText(context_, &value) || value != u"Printer")
            return failWith(u"INF File does not have printer info or might have PNP printers.");
    } else if (setup::setupFindFirstLine(inf_, u"Version", u"ClassGUID", &context_)) {
        if (!setup::setupGetLineText(context_, &value) || value != kPrinterClassGuid)
            return failWith(u"INF File does not have printer info or might have PNP printers.");
    } else {
        return failWith(u"Invalid INF File");
    }
    // The provider is optional; clearing it keeps one from an earlier INF out of the driver
    // record.
    provider_.clear();
    if (setup::setupFindFirstLine(inf_, u"Version", u"Provider", &context_))
        (void)setup::setupGetLineText(context_, &provider_, 260);
    if (!setup::setupFindFirstLine(inf_, u"Version", u"Signature", &context_))
        return failWith(u"Invalid INF File, Signature directive not found in Version section.");
    // The signature has to be present and readable, but its value is not compared with anything.
    if (!setup::setupGetLineText(context_, &value, 20)) return failWithError(setup::lastError());

    // Has to come before the CopyInf loop, which reads the install section that findModel stores.
    if (!findModel(refusePnpModels, model)) return false;

    setup::INFCONTEXT c;
    // The named INFs are taken from the INF's own folder. This runs before the driver files are
    // copied or the spooler is changed, so a failure here leaves those steps undone.
    for (bool found = setup::setupFindFirstLine(inf_, installSection_, u"CopyInf", &c); found;
         found = setup::setupFindNextMatchLine(c, u"CopyInf", &c)) {
        const uint32_t n = setup::setupGetFieldCount(c);
        for (uint32_t f = 1; f <= n; ++f) {
            std::u16string name, copied;
            if (!field(c, f, &name) ||
                !setup::setupCopyOEMInf(name, infFolder_, setup::SPOST_PATH, setup::SP_COPY_NOOVERWRITE, &copied))
                return failWith(u"INF File not found which specified in CopyInf directive.");
        }
    }
    return true;
}

// `context_` must stand on the Manufacturer line whose decorations are to be ranked, as it does
// when findModel calls this.
std::u16string CInfPrinterInstaller::selectDecoration(uint32_t fieldCount) {
    const client::inf::MachineFacts m{osMajor_, osMinor_, architecture_};
    return client::inf::selectDecoration(context_, fieldCount, client::inf::installerDecorations(m), 512,
                                         &currentDecoration_);
}

bool CInfPrinterInstaller::findModel(int refusePnpModels, const std::u16string& model) {
    // Less than 1 covers both a missing section and an empty one.
    if (setup::setupGetLineCount(inf_, u"Manufacturer") < 1)
        return failWith(u"Manufacturer section not defined in INF file.");
    setup::INFCONTEXT modelLine;
    bool found = false;
    bool more = setup::setupFindFirstLine(inf_, u"Manufacturer", nullptr, &context_);
    // Goes through the manufacturers until one of them lists the model, so the first match in file
    // order wins.
    while (more && !found) {
        std::u16string section;
        if (field(context_, 1, &section, 512)) {
            // Taken before the decoration is added, so it holds the bare name of the models
            // section from field 1.
            manufacturer_ = section;
            const uint32_t count = setup::setupGetFieldCount(context_);
            if (count > 1) {
                // Fields from the second on are platform decorations. For "Acme =
                // AcmeModels,NTamd64", if NTamd64 is chosen, the section searched is
                // AcmeModels.NTamd64; if none is chosen, it is AcmeModels.
                const std::u16string decoration = selectDecoration(count);
                if (!decoration.empty()) section += u"." + decoration;
            }
            found = setup::setupFindFirstLine(inf_, section, model, &modelLine);
        }
        // Advances only after a miss, so `manufacturer_` and `context_` still belong to the
        // matching line when the loop ends.
        if (!found) more = setup::setupFindNextLine(context_, &context_);
    }
    if (!found) return failWith(u"Model not found in INF file.");
    if (!field(modelLine, 1, &installSection_)) return false;
    // The identifier is read from the model's line only when exclusion is asked for; a model
    // without one is not refused.
    if (refusePnpModels == 1 && field(modelLine, 2, &hardwareId_)) {
        const client::inf::MachineFacts m{osMajor_, osMinor_, architecture_};
        if (client::inf::excludedFromSelect(inf_, hardwareId_, m)) return failWith(u"Specified Printer Model is PnP.");
    }
    setup::INFCONTEXT c;
    // `c` serves only as a probe: an install section without a CopyFiles line is refused here,
    // before any step relies on it.
    if (!setup::setupFindFirstLine(inf_, installSection_, u"CopyFiles", &c))
        return failWith(u"Install section is either incorrect or not defined for current OS in INF file.");
    return true;
}

bool CInfPrinterInstaller::readDriverVer(uint64_t* driverDate, uint64_t* driverVersion) {
    setup::INFCONTEXT c;
    // A DriverVer line in the install section wins over the general one in [Version].
    if (!setup::setupFindFirstLine(inf_, installSection_, u"DriverVer", &c) &&
        !setup::setupFindFirstLine(inf_, u"Version", u"DriverVer", &c))
        return false;
    std::u16string value;
    if (!setup::setupGetLineText(c, &value, 512)) return false;
    std::u16string date = value, version;
    const size_t comma = value.find(u',');
    // Without a comma the whole line is the date and the version stays 0.
    if (comma != std::u16string::npos && comma != 0) {
        date = value.substr(0, comma);
        version = value.substr(comma + 1);
    }
    // Dates may be written with '/' or '-'; the dash is assumed when there is no slash past the
    // first character.
    const size_t slash = date.find(u'/');
    const char16_t sep = slash != std::u16string::npos && slash != 0 ? u'/' : u'-';
    const auto mdy = numbers(date, sep, 3);
    const int64_t days = daysSince1601(mdy[2], mdy[0], mdy[1]);
    // The order on the line is month, day, year. A day has 864000000000 units of 100 ns, so
    // 06/21/2006, which is day 148094, becomes 127953216000000000; an invalid date becomes 0.
    if (driverDate) *driverDate = days < 0 ? 0 : uint64_t(days) * 864000000000ull;
    uint64_t packed = 0;
    if (!version.empty()) {
        // Each part moves the earlier ones up by 16 bits: 6.1.7600.16385 gives 0x000600011DB04001.
        // A part above 65535 keeps only its low 16 bits, and absent parts count as 0.
        for (int64_t part : numbers(version, u'.', 4)) packed = (packed << 16) | (uint64_t(part) & 0xFFFF);
    }
    if (driverVersion) *driverVersion = packed;
    return true;
}

bool CInfPrinterInstaller::addPrinter(std::u16string driverName, std::u16string portName,
                                      std::u16string printerName) {
    // The stored print processor and data type are checked together with the arguments, as all
    // five go into the printer record. An overlong text is refused before the spooler is called.
    for (const auto* t : {&driverName, &portName, &printerName, &printProcessor_, &defaultDataType_})
        if (t->size() > kMaxRecordText) return failWithError(win::ERROR_INVALID_PARAMETER);
    spl::PrinterInfo info;
    info.pPrinterName = printerName;
    info.pPortName = portName;
    info.pDriverName = driverName;
    info.pPrintProcessor = printProcessor_;
    info.pDatatype = defaultDataType_;
    info.Attributes = spl::PRINTER_ATTRIBUTE_LOCAL;
    spl::ScopedPrinter printer;
    const uint32_t rc = spl::addPrinter(u"", 2, info, printer.put());
    if (rc != win::ERROR_SUCCESS) return failWithError(rc);
    message_ = u"Printer Installed Successfully";
    return true;
}
