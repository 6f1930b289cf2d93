#include "service/queues/drivers/PrinterProperties.h"

#include "platform/WinError.h"
#include "platform/spooler/Spooler.h"

namespace client {

namespace spl = platform::spooler;
namespace win = platform::win;

namespace {

const std::u16string kEmpty;

std::u16string number(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// Minutes after midnight as "HH:MM".
std::u16string clockTime(uint32_t minutes) {
    const uint32_t h = (minutes / 60) % 24, m = minutes % 60;
    std::u16string t = number(h);
    if (t.size() < 2) t.insert(0, u"0");
    std::u16string mm = number(m);
    if (mm.size() < 2) mm.insert(0, u"0");
    return t + u":" + mm;
}

std::u16string joined(const std::vector<std::u16string>& parts, std::u16string none) {
    if (parts.empty()) return none;
    std::u16string out;
    for (const std::u16string& p : parts) out += (out.empty() ? u"" : u", ") + p;
    return out;
}

struct Bit {
    uint32_t bit;
    const char16_t* text;
};

constexpr Bit kStatusBits[] = {
    {0x00000001, u"Paused"},         {0x00000002, u"Error"},
    {0x00000004, u"Deleting"},       {0x00000008, u"Paper jam"},
    {0x00000010, u"Out of paper"},   {0x00000020, u"Manual feed"},
    {0x00000040, u"Paper problem"},  {0x00000080, u"Offline"},
    {0x00000100, u"I/O active"},     {0x00000200, u"Busy"},
    {0x00000400, u"Printing"},       {0x00000800, u"Output bin full"},
    {0x00001000, u"Not available"},  {0x00002000, u"Waiting"},
    {0x00004000, u"Processing"},     {0x00008000, u"Initializing"},
    {0x00010000, u"Warming up"},     {0x00020000, u"Toner low"},
    {0x00040000, u"No toner"},       {0x00080000, u"Page punt"},
    {0x00100000, u"User intervention required"},
    {0x00200000, u"Out of memory"},  {0x00400000, u"Door open"},
    {0x00800000, u"Server unknown"}, {0x01000000, u"Power save"},
};

constexpr Bit kAttributeBits[] = {
    {spl::PRINTER_ATTRIBUTE_QUEUED, u"Queued"},
    {spl::PRINTER_ATTRIBUTE_DIRECT, u"Direct"},
    {spl::PRINTER_ATTRIBUTE_DEFAULT, u"Default"},
    {spl::PRINTER_ATTRIBUTE_SHARED, u"Shared"},
    {spl::PRINTER_ATTRIBUTE_NETWORK, u"Network"},
    {spl::PRINTER_ATTRIBUTE_HIDDEN, u"Hidden"},
    {spl::PRINTER_ATTRIBUTE_LOCAL, u"Local"},
    {spl::PRINTER_ATTRIBUTE_ENABLE_DEVQ, u"Hold mismatched documents"},
    {spl::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, u"Keep printed documents"},
    {spl::PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST, u"Print spooled documents first"},
    {spl::PRINTER_ATTRIBUTE_WORK_OFFLINE, u"Work offline"},
    {spl::PRINTER_ATTRIBUTE_ENABLE_BIDI, u"Bidirectional support"},
    {spl::PRINTER_ATTRIBUTE_RAW_ONLY, u"Raw data only"},
    {spl::PRINTER_ATTRIBUTE_PUBLISHED, u"Published"},
    {spl::PRINTER_ATTRIBUTE_HOLD_FOR_RELEASE, u"Hold jobs for release"},
};

std::u16string bitNames(uint32_t value, const Bit* bits, size_t count, const char16_t* none) {
    std::vector<std::u16string> names;
    uint32_t known = 0;
    for (size_t i = 0; i < count; ++i) {
        known |= bits[i].bit;
        if (value & bits[i].bit) names.push_back(bits[i].text);
    }
    if (value & ~known) names.push_back(u"0x" + [&] {
        static const char16_t digits[] = u"0123456789ABCDEF";
        std::u16string hex;
        for (uint32_t rest = value & ~known; rest; rest >>= 4) hex.insert(hex.begin(), digits[rest & 0xF]);
        return hex;
    }());
    return joined(names, none);
}

struct Named {
    int16_t value;
    const char16_t* text;
};
constexpr Named kOrientations[] = {{spl::DMORIENT_PORTRAIT, u"Portrait"}, {spl::DMORIENT_LANDSCAPE, u"Landscape"}};
constexpr Named kColors[] = {{spl::DMCOLOR_MONOCHROME, u"Monochrome"}, {spl::DMCOLOR_COLOR, u"Color"}};
constexpr Named kDuplex[] = {{spl::DMDUP_SIMPLEX, u"None"},
                             {spl::DMDUP_VERTICAL, u"Flip on long edge"},
                             {spl::DMDUP_HORIZONTAL, u"Flip on short edge"}};
constexpr Named kPapers[] = {{spl::DMPAPER_LETTER, u"Letter"}, {spl::DMPAPER_A4, u"A4"}};

template <size_t N>
std::u16string nameOf(int16_t v, const Named (&names)[N], const std::u16string& prefix = u"") {
    for (const Named& n : names)
        if (n.value == v) return n.text;
    return prefix + number(v);
}

std::u16string qualityText(int16_t v) {
    switch (v) {
        case -1: return u"Draft";
        case -2: return u"Low";
        case -3: return u"Medium";
        case -4: return u"High";
        default: return number(v) + u" dpi";
    }
}

void addDevModeRows(const spl::DevMode& d, std::vector<PrinterSettingRow>& rows) {
    auto has = [&](uint32_t bit) { return (d.dmFields & bit) != 0; };
    if (has(spl::DM_ORIENTATION)) rows.push_back({u"Orientation", nameOf(d.dmOrientation, kOrientations)});
    if (has(spl::DM_PAPERSIZE)) rows.push_back({u"Paper size", nameOf(d.dmPaperSize, kPapers, u"Paper size ")});
    if (has(spl::DM_PAPERLENGTH)) rows.push_back({u"Paper length (0.1 mm)", number(d.dmPaperLength)});
    if (has(spl::DM_PAPERWIDTH)) rows.push_back({u"Paper width (0.1 mm)", number(d.dmPaperWidth)});
    if (has(spl::DM_FORMNAME)) rows.push_back({u"Form", d.formName()});
    if (has(spl::DM_SCALE)) rows.push_back({u"Scale", number(d.dmScale) + u" %"});
    if (has(spl::DM_COPIES)) rows.push_back({u"Copies", number(d.dmCopies)});
    if (has(spl::DM_DEFAULTSOURCE)) rows.push_back({u"Paper source", number(d.dmDefaultSource)});
    if (has(spl::DM_PRINTQUALITY)) rows.push_back({u"Print quality", qualityText(d.dmPrintQuality)});
    if (has(spl::DM_YRESOLUTION)) rows.push_back({u"Vertical resolution", number(d.dmYResolution) + u" dpi"});
    if (has(spl::DM_COLOR)) rows.push_back({u"Color", nameOf(d.dmColor, kColors)});
    if (has(spl::DM_DUPLEX)) rows.push_back({u"Two-sided", nameOf(d.dmDuplex, kDuplex)});
    if (has(spl::DM_COLLATE)) rows.push_back({u"Collate", d.dmCollate == spl::DMCOLLATE_TRUE ? u"On" : u"Off"});
    if (has(spl::DM_MEDIATYPE)) rows.push_back({u"Media type", number(d.dmMediaType)});
}

PrinterPropertyEdits editsOf(const spl::PrinterInfo& info) {
    PrinterPropertyEdits e;
    e.name = info.pPrinterName.str();
    e.shareName = info.pShareName.str();
    e.shared = (info.Attributes & spl::PRINTER_ATTRIBUTE_SHARED) != 0;
    e.location = info.pLocation.str();
    e.comment = info.pComment.str();
    if (info.pDevMode) {
        e.orientation = info.pDevMode->dmOrientation;
        e.copies = info.pDevMode->dmCopies;
        e.color = info.pDevMode->dmColor;
        e.duplex = info.pDevMode->dmDuplex;
    }
    return e;
}

uint32_t readLevel2(spl::PrinterHandle h, spl::PrinterInfo& info) {
    uint32_t needed = 0;
    uint32_t rc = spl::getPrinter(h, 2, nullptr, 0, &needed);
    if (rc != win::ERROR_INSUFFICIENT_BUFFER) return rc == win::ERROR_SUCCESS ? win::ERROR_INVALID_DATA : rc;
    return spl::getPrinter(h, 2, &info, needed, &needed);
}

}  // namespace

template <size_t N>
std::vector<PropertyChoice> choicesOf(const Named (&names)[N]) {
    std::vector<PropertyChoice> out;
    for (const Named& n : names) out.push_back({n.value, n.text});
    return out;
}

std::vector<PropertyChoice> orientationChoices() { return choicesOf(kOrientations); }
std::vector<PropertyChoice> colorChoices() { return choicesOf(kColors); }
std::vector<PropertyChoice> duplexChoices() { return choicesOf(kDuplex); }

std::u16string printerSaveErrorText(const PrinterProperties& properties, uint32_t result) {
    switch (result) {
        case win::ERROR_SUCCESS: return {};
        case win::ERROR_ACCESS_DENIED: return u"You do not have the right to change this printer.";
        case win::ERROR_INVALID_PARAMETER:
            if (!properties.editError().empty()) return properties.editError();
            break;
        case win::ERROR_INVALID_PRINTER_NAME: return u"The printer name is not valid.";
        case win::ERROR_PRINTER_ALREADY_EXISTS: return u"A printer with this name already exists.";
        default: break;
    }
    return u"The printer's settings could not be saved (error " + number(result) + u").";
}

std::u16string printerStatusText(uint32_t status) {
    return bitNames(status, kStatusBits, std::size(kStatusBits), u"Ready");
}

uint32_t PrinterProperties::load(const std::u16string& printerName) {
    info_.reset();
    canChange_ = false;
    spl::ScopedPrinter printer;
    spl::PrinterDefaults administer;
    administer.DesiredAccess = spl::PRINTER_ALL_ACCESS;
    uint32_t rc = spl::openPrinter(printerName, printer.put(), &administer);
    if (rc == win::ERROR_SUCCESS) {
        canChange_ = true;
    } else if (rc == win::ERROR_ACCESS_DENIED) {
        spl::PrinterDefaults use;
        use.DesiredAccess = spl::PRINTER_ACCESS_USE;
        rc = spl::openPrinter(printerName, printer.put(), &use);
    }
    if (rc != win::ERROR_SUCCESS) return rc;
    spl::PrinterInfo info;
    if ((rc = readLevel2(printer.get(), info)) != win::ERROR_SUCCESS) {
        canChange_ = false;
        return rc;
    }
    info_ = std::move(info);
    edits = loadedEdits_ = editsOf(*info_);
    return win::ERROR_SUCCESS;
}

const std::u16string& PrinterProperties::driver() const { return info_ ? info_->pDriverName.str() : kEmpty; }
const std::u16string& PrinterProperties::port() const { return info_ ? info_->pPortName.str() : kEmpty; }
std::u16string PrinterProperties::status() const { return info_ ? printerStatusText(info_->Status) : u""; }
uint32_t PrinterProperties::jobs() const { return info_ ? info_->cJobs : 0; }

std::vector<PrinterSettingRow> PrinterProperties::settings() const {
    std::vector<PrinterSettingRow> rows;
    if (!info_) return rows;
    const spl::PrinterInfo& i = *info_;
    rows.push_back({u"Attributes", bitNames(i.Attributes, kAttributeBits, std::size(kAttributeBits), u"None")});
    rows.push_back({u"Priority", number(i.Priority)});
    rows.push_back({u"Default priority", number(i.DefaultPriority)});
    rows.push_back({u"Available", i.StartTime == i.UntilTime ? std::u16string(u"Always")
                                                             : u"From " + clockTime(i.StartTime) + u" to " +
                                                                   clockTime(i.UntilTime)});
    rows.push_back({u"Print processor", i.pPrintProcessor.str()});
    rows.push_back({u"Data type", i.pDatatype.str()});
    rows.push_back({u"Separator page", i.pSepFile.str()});
    rows.push_back({u"Parameters", i.pParameters.str()});
    if (i.pDevMode) addDevModeRows(*i.pDevMode, rows);
    return rows;
}

std::u16string PrinterProperties::editError() const {
    if (edits.name.empty()) return u"The printer needs a name.";
    if (edits.shared && edits.shareName.empty()) return u"A shared printer needs a share name.";
    if (hasDevMode() && (edits.copies < 1 || edits.copies > 9999)) return u"Copies must lie between 1 and 9999.";
    return {};
}

uint32_t PrinterProperties::save() {
    if (!info_) return win::ERROR_INVALID_HANDLE;
    if (!changed()) return win::ERROR_SUCCESS;
    if (!canChange_) return win::ERROR_ACCESS_DENIED;
    if (!editError().empty()) return win::ERROR_INVALID_PARAMETER;

    spl::ScopedPrinter printer;
    spl::PrinterDefaults administer;
    administer.DesiredAccess = spl::PRINTER_ALL_ACCESS;
    uint32_t rc = spl::openPrinter(info_->pPrinterName.view(), printer.put(), &administer);
    if (rc != win::ERROR_SUCCESS) return rc;
    spl::PrinterInfo info;
    if ((rc = readLevel2(printer.get(), info)) != win::ERROR_SUCCESS) return rc;
    // The printer as it is now, with the user's changes; its security stays.
    info.pSecurityDescriptor = nullptr;
    info.pPrinterName = edits.name;
    info.pShareName = edits.shareName;
    info.pLocation = edits.location;
    info.pComment = edits.comment;
    if (edits.shared)
        info.Attributes |= spl::PRINTER_ATTRIBUTE_SHARED;
    else
        info.Attributes &= ~spl::PRINTER_ATTRIBUTE_SHARED;
    const bool devModeChanged = edits.orientation != loadedEdits_.orientation || edits.copies != loadedEdits_.copies ||
                                edits.color != loadedEdits_.color || edits.duplex != loadedEdits_.duplex;
    if (info.pDevMode && devModeChanged) {
        spl::DevMode& d = *info.pDevMode;
        auto set = [&](int16_t& field, int16_t value, int16_t old, uint32_t bit) {
            if (value == old) return;
            field = value;
            d.dmFields |= bit;
        };
        set(d.dmOrientation, edits.orientation, loadedEdits_.orientation, spl::DM_ORIENTATION);
        set(d.dmCopies, edits.copies, loadedEdits_.copies, spl::DM_COPIES);
        set(d.dmColor, edits.color, loadedEdits_.color, spl::DM_COLOR);
        set(d.dmDuplex, edits.duplex, loadedEdits_.duplex, spl::DM_DUPLEX);
    } else {
        info.pDevMode.reset();  // keeps the printer's device mode
    }
    if ((rc = spl::setPrinter(printer.get(), 2, &info, 0)) != win::ERROR_SUCCESS) return rc;
    const PrinterPropertyEdits kept = edits;
    rc = load(edits.name);
    if (rc != win::ERROR_SUCCESS) edits = kept;
    return rc;
}

}  // namespace client
