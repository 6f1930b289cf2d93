/*
 * Reads a printer's settings from the spooler, presents them as text rows and editable values, and
 * writes the user's changes back. load() has to succeed first: it fills the snapshot in info_, the
 * working copy in edits and the baseline in loadedEdits_, on which the accessors, settings() and
 * save() draw. save() reads the printer again, lays the edits over the fresh data, sets it and
 * loads once more. Shown words come from a string table keyed by number, and this code also
 * supplies the English entries for it.
 */
#include "service/queues/drivers/PrinterProperties.h"

#include <ctime>

#include "foundation/src/system/ShownFormats.h"
#include "platform/WinError.h"
#include "platform/spooler/Spooler.h"
#include "service/queues/drivers/PrinterUiStrings.h"

namespace client {

namespace spl = platform::spooler;
namespace win = platform::win;

namespace {

// driver() and port() return references, so they need an object that outlives the call when
// nothing is loaded.
const std::u16string kEmpty;

// This file's texts are strings of the properties window's table
// (PrinterUiStrings.h), so a language module carries them: text i of a table
// of bits or values below is string base + i, the others one string each.
constexpr uint32_t kStatusBase = 300, kAttributeBase = 340, kOrientationBase = 360, kColorBase = 365,
                   kDuplexBase = 370, kPaperBase = 375;
// The numbers are the string ids, and most follow from position: kReady is 400, kNoAttribute 401.
// A constant inserted in the middle shifts the ones after it away from their translations, so new
// ones belong at the end of a group, below the next group's start.
enum Text : uint32_t {
    kReady = 400, kNoAttribute, kAlways, kFromTo, kOn, kOff, kDraft, kLow, kMedium, kHigh, kDpi, kPaperSizeNumber,
    kRowAttributes = 420, kRowPriority, kRowDefaultPriority, kRowAvailable, kRowPrintProcessor, kRowDataType,
    kRowSeparatorPage, kRowParameters, kRowOrientation, kRowPaperSize, kRowPaperLength, kRowPaperWidth, kRowForm,
    kRowScale, kRowCopies, kRowPaperSource, kRowPrintQuality, kRowResolution, kRowColor, kRowTwoSided, kRowCollate,
    kRowMediaType,
    kNoRight = 450, kBadName, kNameTaken, kNotSaved, kNeedsName, kNeedsShareName, kCopiesRange,
};
// The English text for each id above. The %s and %d marks are filled in by the code that shows the
// text, so a translation has to keep them.
constexpr std::pair<Text, const char16_t*> kTexts[] = {
    {kReady, u"Ready"}, {kNoAttribute, u"None"}, {kAlways, u"Always"}, {kFromTo, u"From %s to %s"},
    {kOn, u"On"}, {kOff, u"Off"}, {kDraft, u"Draft"}, {kLow, u"Low"}, {kMedium, u"Medium"}, {kHigh, u"High"},
    {kDpi, u"%d dpi"}, {kPaperSizeNumber, u"Paper size %d"},
    {kRowAttributes, u"Attributes"}, {kRowPriority, u"Priority"}, {kRowDefaultPriority, u"Default priority"},
    {kRowAvailable, u"Available"}, {kRowPrintProcessor, u"Print processor"}, {kRowDataType, u"Data type"},
    {kRowSeparatorPage, u"Separator page"}, {kRowParameters, u"Parameters"}, {kRowOrientation, u"Orientation"},
    {kRowPaperSize, u"Paper size"}, {kRowPaperLength, u"Paper length (0.1 mm)"},
    {kRowPaperWidth, u"Paper width (0.1 mm)"}, {kRowForm, u"Form"}, {kRowScale, u"Scale"}, {kRowCopies, u"Copies"},
    {kRowPaperSource, u"Paper source"}, {kRowPrintQuality, u"Print quality"},
    {kRowResolution, u"Vertical resolution"}, {kRowColor, u"Color"}, {kRowTwoSided, u"Two-sided"},
    {kRowCollate, u"Collate"}, {kRowMediaType, u"Media type"},
    {kNoRight, u"You do not have the right to change this printer."},
    {kBadName, u"The printer name is not valid."},
    {kNameTaken, u"A printer with this name already exists."},
    {kNotSaved, u"The printer's settings could not be saved (error %d)."},
    {kNeedsName, u"The printer needs a name."},
    {kNeedsShareName, u"A shared printer needs a share name."},
    {kCopiesRange, u"Copies must lie between 1 and 9999."},
};

std::u16string text(uint32_t id) { return printerUiString(id); }

// An id or error code: plain digits. Counts and measures are shown in the
// language's format (shown()).
std::u16string number(int64_t n) {
    // The result holds only ASCII digits and perhaps a minus sign, so widening it byte by byte is
    // correct.
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

std::u16string shown(int64_t n) { return quorvel::os::shownNumber(n); }

// The spooler keeps a printer's hours as minutes after midnight UTC (its
// scheduler compares them with the UTC clock); the user reads them as local
// times of day, with today's offset from UTC.
std::u16string localClockTime(uint32_t utcMinutes) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_gmtoff counts seconds east of UTC, hence the division. If the local time cannot be had,
    // the offset is 0 and the hours appear as UTC.
    const long offset = ::localtime_r(&now, &local) ? local.tm_gmtoff / 60 : 0;
    // The remainder of a negative number is negative in C++, so a day is added and the remainder
    // taken again. 30 minutes after midnight UTC at an offset of -300 gives -270, then 1170, which
    // is 19:30 of the day before.
    const long minutes = ((long(utcMinutes % 1440) + offset) % 1440 + 1440) % 1440;
    return quorvel::os::shownClockTime(uint32_t(minutes));
}

std::u16string joined(const std::vector<std::u16string>& parts, std::u16string none) {
    if (parts.empty()) return none;
    std::u16string out;
    for (const std::u16string& p : parts) out += (out.empty() ? u"" : u", ") + p;
    return out;
}

// An entry's position in its table also counts: it is added to the table's base to give the string
// id.
struct Bit {
    uint32_t bit;
    const char16_t* text;
};

// Entry i belongs to string 300 + i, so "Offline", entry 7, is string 307. Reordering entries or
// inserting one in the middle would pair bits with the wrong translations. The 25 entries end at
// 324, below the attributes' base of 340.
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

// The same position rule from base 340: "Local", entry 6, is string 346. The 15 entries end at
// 354, and orientation starts at 360, which leaves room for five more.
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

// Lists the names of the set bits in table order. Set bits the table lacks are shown together as
// one hexadecimal number, so nothing set goes unseen: status 0x02000081 gives "Paused, Offline,
// 0x2000000" in English. `none` is shown only when no bit is set.
std::u16string bitNames(uint32_t value, const Bit* bits, size_t count, uint32_t base, std::u16string none) {
    std::vector<std::u16string> names;
    uint32_t known = 0;
    for (size_t i = 0; i < count; ++i) {
        known |= bits[i].bit;
        if (value & bits[i].bit) names.push_back(text(base + uint32_t(i)));
    }
    if (value & ~known) names.push_back(u"0x" + [&] {
        static const char16_t digits[] = u"0123456789ABCDEF";
        std::u16string hex;
        // Takes the lowest four bits each round and puts their digit in front, so no leading zeros
        // appear. The condition outside guarantees at least one digit.
        for (uint32_t rest = value & ~known; rest; rest >>= 4) hex.insert(hex.begin(), digits[rest & 0xF]);
        return hex;
    }());
    return joined(names, none);
}

// One value of a device mode field; as with Bit, the position in the table decides the string id.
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

// A value missing from the table goes into the `other` pattern: paper code 11 shows as "Paper size
// 11", while an unknown orientation is just its number.
template <size_t N>
std::u16string nameOf(int16_t v, const Named (&names)[N], uint32_t base, const std::u16string& other = u"%d") {
    for (size_t i = 0; i < N; ++i)
        if (names[i].value == v) return text(base + uint32_t(i));
    return filled(other, u"%d", number(v));
}

// The negative values are the device mode's named quality levels; a positive one is a resolution,
// so 600 is shown as a dpi figure.
std::u16string qualityText(int16_t v) {
    switch (v) {
        case -1: return text(kDraft);
        case -2: return text(kLow);
        case -3: return text(kMedium);
        case -4: return text(kHigh);
        default: return filled(text(kDpi), u"%d", shown(v));
    }
}

void addDevModeRows(const spl::DevMode& d, std::vector<PrinterSettingRow>& rows) {
    // A device mode field means something only when its bit in dmFields is set. Unset fields get
    // no row, since their content would be shown as if it were a real setting.
    auto has = [&](uint32_t bit) { return (d.dmFields & bit) != 0; };
    auto row = [&](Text name, std::u16string value) { rows.push_back({text(name), std::move(value)}); };
    if (has(spl::DM_ORIENTATION)) row(kRowOrientation, nameOf(d.dmOrientation, kOrientations, kOrientationBase));
    if (has(spl::DM_PAPERSIZE)) row(kRowPaperSize, nameOf(d.dmPaperSize, kPapers, kPaperBase, text(kPaperSizeNumber)));
    if (has(spl::DM_PAPERLENGTH)) row(kRowPaperLength, shown(d.dmPaperLength));
    if (has(spl::DM_PAPERWIDTH)) row(kRowPaperWidth, shown(d.dmPaperWidth));
    if (has(spl::DM_FORMNAME)) row(kRowForm, d.formName());
    if (has(spl::DM_SCALE)) row(kRowScale, shown(d.dmScale) + u" %");
    if (has(spl::DM_COPIES)) row(kRowCopies, shown(d.dmCopies));
    // Source and media type are codes, not amounts, so they are written as plain digits without
    // the language's number format.
    if (has(spl::DM_DEFAULTSOURCE)) row(kRowPaperSource, number(d.dmDefaultSource));
    if (has(spl::DM_PRINTQUALITY)) row(kRowPrintQuality, qualityText(d.dmPrintQuality));
    if (has(spl::DM_YRESOLUTION)) row(kRowResolution, filled(text(kDpi), u"%d", shown(d.dmYResolution)));
    if (has(spl::DM_COLOR)) row(kRowColor, nameOf(d.dmColor, kColors, kColorBase));
    if (has(spl::DM_DUPLEX)) row(kRowTwoSided, nameOf(d.dmDuplex, kDuplex, kDuplexBase));
    if (has(spl::DM_COLLATE)) row(kRowCollate, text(d.dmCollate == spl::DMCOLLATE_TRUE ? kOn : kOff));
    if (has(spl::DM_MEDIATYPE)) row(kRowMediaType, number(d.dmMediaType));
}

PrinterPropertyEdits editsOf(const spl::PrinterInfo& info) {
    PrinterPropertyEdits e;
    e.name = info.pPrinterName.str();
    e.shareName = info.pShareName.str();
    e.shared = (info.Attributes & spl::PRINTER_ATTRIBUTE_SHARED) != 0;
    e.location = info.pLocation.str();
    e.comment = info.pComment.str();
    // Without a device mode these four keep the defaults of PrinterPropertyEdits; editError() and
    // save() then leave them out.
    if (info.pDevMode) {
        e.orientation = info.pDevMode->dmOrientation;
        e.copies = info.pDevMode->dmCopies;
        e.color = info.pDevMode->dmColor;
        e.duplex = info.pDevMode->dmDuplex;
    }
    return e;
}

// Asks for the size first, then reads. The first call is expected to fail with
// ERROR_INSUFFICIENT_BUFFER; if it succeeds, nothing has been read, so that becomes
// ERROR_INVALID_DATA and no caller takes an unfilled `info` for a result.
uint32_t readLevel2(spl::PrinterHandle h, spl::PrinterInfo& info) {
    uint32_t needed = 0;
    uint32_t rc = spl::getPrinter(h, 2, nullptr, 0, &needed);
    if (rc != win::ERROR_INSUFFICIENT_BUFFER) return rc == win::ERROR_SUCCESS ? win::ERROR_INVALID_DATA : rc;
    return spl::getPrinter(h, 2, &info, needed, &needed);
}

}  // namespace

// Uses the same base + i rule as nameOf(), so a choice carries the same words as the matching
// settings row.
template <size_t N>
std::vector<PropertyChoice> choicesOf(const Named (&names)[N], uint32_t base) {
    std::vector<PropertyChoice> out;
    for (size_t i = 0; i < N; ++i) out.push_back({names[i].value, text(base + uint32_t(i))});
    return out;
}

std::vector<PropertyChoice> orientationChoices() { return choicesOf(kOrientations, kOrientationBase); }
std::vector<PropertyChoice> colorChoices() { return choicesOf(kColors, kColorBase); }
std::vector<PropertyChoice> duplexChoices() { return choicesOf(kDuplex, kDuplexBase); }

void addPrinterPropertyTexts(std::map<uint32_t, std::u16string>& table) {
    // Generic because the tables hold different types, Bit and Named; all it needs is a `text`
    // member. emplace() does not overwrite, so an id already in the table keeps its text.
    const auto addAll = [&](const auto& entries, uint32_t base) {
        for (size_t i = 0; i < std::size(entries); ++i) table.emplace(base + uint32_t(i), entries[i].text);
    };
    addAll(kStatusBits, kStatusBase);
    addAll(kAttributeBits, kAttributeBase);
    addAll(kOrientations, kOrientationBase);
    addAll(kColors, kColorBase);
    addAll(kDuplex, kDuplexBase);
    addAll(kPapers, kPaperBase);
    for (const auto& [id, english] : kTexts) table.emplace(id, english);
}

std::u16string printerSaveErrorText(const PrinterProperties& properties, uint32_t result) {
    switch (result) {
        case win::ERROR_SUCCESS: return {};
        case win::ERROR_ACCESS_DENIED: return text(kNoRight);
        // save() returns this code for edits it refuses, and editError() then names the reason.
        // When the edits are in order the code came from the spooler, and the general text with
        // the number is used. The edits must therefore be unchanged since save().
        case win::ERROR_INVALID_PARAMETER:
            if (!properties.editError().empty()) return properties.editError();
            break;
        case win::ERROR_INVALID_PRINTER_NAME: return text(kBadName);
        case win::ERROR_PRINTER_ALREADY_EXISTS: return text(kNameTaken);
        default: break;
    }
    return filled(text(kNotSaved), u"%d", number(result));
}

// A status of 0 has no bits to name and reads as "Ready".
std::u16string printerStatusText(uint32_t status) {
    return bitNames(status, kStatusBits, std::size(kStatusBits), kStatusBase, text(kReady));
}

uint32_t PrinterProperties::load(const std::u16string& printerName) {
    // Cleared first, so after a failed load the accessors give empty values and save() returns
    // ERROR_INVALID_HANDLE instead of working on the previous printer.
    info_.reset();
    canChange_ = false;
    spl::ScopedPrinter printer;
    spl::PrinterDefaults administer;
    administer.DesiredAccess = spl::PRINTER_ALL_ACCESS;
    // Full access is tried first, because whether it is granted also answers whether the user may
    // change the printer.
    uint32_t rc = spl::openPrinter(printerName, printer.put(), &administer);
    if (rc == win::ERROR_SUCCESS) {
        canChange_ = true;
    } else if (rc == win::ERROR_ACCESS_DENIED) {
        // Only a denied access leads to a second try with the lesser right, which is enough for
        // showing the settings; canChange_ stays false. Other errors, such as an unknown name, are
        // returned at once.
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
    // Both copies start out equal. `edits` is then changed from outside, while loadedEdits_ stays
    // as the baseline that shows save() which device mode fields the user touched.
    edits = loadedEdits_ = editsOf(*info_);
    return win::ERROR_SUCCESS;
}

// The reference points into info_, so it must not be kept across another load().
const std::u16string& PrinterProperties::driver() const { return info_ ? info_->pDriverName.str() : kEmpty; }
const std::u16string& PrinterProperties::port() const { return info_ ? info_->pPortName.str() : kEmpty; }
std::u16string PrinterProperties::status() const { return info_ ? printerStatusText(info_->Status) : u""; }
uint32_t PrinterProperties::jobs() const { return info_ ? info_->cJobs : 0; }

std::vector<PrinterSettingRow> PrinterProperties::settings() const {
    std::vector<PrinterSettingRow> rows;
    if (!info_) return rows;
    const spl::PrinterInfo& i = *info_;
    auto row = [&](Text name, std::u16string value) { rows.push_back({text(name), std::move(value)}); };
    row(kRowAttributes, bitNames(i.Attributes, kAttributeBits, std::size(kAttributeBits), kAttributeBase,
                                 text(kNoAttribute)));
    row(kRowPriority, shown(i.Priority));
    row(kRowDefaultPriority, shown(i.DefaultPriority));
    // The pattern holds two %s marks. The start time is filled in here, and the next statement
    // puts the end time into what is left.
    const std::u16string from = filled(text(kFromTo), u"%s", localClockTime(i.StartTime));
    // Equal start and end times mean no restriction. Otherwise both are converted: 480 and 1020 at
    // an offset of 60 minutes stand for 09:00 and 18:00.
    row(kRowAvailable, i.StartTime == i.UntilTime ? text(kAlways) : filled(from, u"%s", localClockTime(i.UntilTime)));
    row(kRowPrintProcessor, i.pPrintProcessor.str());
    row(kRowDataType, i.pDatatype.str());
    row(kRowSeparatorPage, i.pSepFile.str());
    row(kRowParameters, i.pParameters.str());
    if (i.pDevMode) addDevModeRows(*i.pDevMode, rows);
    return rows;
}

// Reports the first problem only, in the order name, share name, copies. An empty share name
// matters only for a shared printer, and copies are checked only when there is a device mode to
// hold them; 1 and 9999 themselves are allowed.
std::u16string PrinterProperties::editError() const {
    if (edits.name.empty()) return text(kNeedsName);
    if (edits.shared && edits.shareName.empty()) return text(kNeedsShareName);
    if (hasDevMode() && (edits.copies < 1 || edits.copies > 9999)) return text(kCopiesRange);
    return {};
}

uint32_t PrinterProperties::save() {
    if (!info_) return win::ERROR_INVALID_HANDLE;
    // Comes before the check of rights, so saving without changes succeeds even for a user who may
    // only view the printer.
    if (!changed()) return win::ERROR_SUCCESS;
    if (!canChange_) return win::ERROR_ACCESS_DENIED;
    if (!editError().empty()) return win::ERROR_INVALID_PARAMETER;

    spl::ScopedPrinter printer;
    spl::PrinterDefaults administer;
    administer.DesiredAccess = spl::PRINTER_ALL_ACCESS;
    // Opens the printer under the name it was loaded with; edits.name may be a new one that the
    // spooler does not know yet.
    uint32_t rc = spl::openPrinter(info_->pPrinterName.view(), printer.put(), &administer);
    if (rc != win::ERROR_SUCCESS) return rc;
    spl::PrinterInfo info;
    // Read afresh rather than taken from info_, so settings changed elsewhere since load(), such
    // as the port or priority, are not set back to old values.
    if ((rc = readLevel2(printer.get(), info)) != win::ERROR_SUCCESS) return rc;
    // The printer as it is now, with the user's changes; its security stays.
    info.pSecurityDescriptor = nullptr;
    info.pPrinterName = edits.name;
    info.pShareName = edits.shareName;
    info.pLocation = edits.location;
    info.pComment = edits.comment;
    // Changes the one bit only; the other attributes stay as just read.
    if (edits.shared)
        info.Attributes |= spl::PRINTER_ATTRIBUTE_SHARED;
    else
        info.Attributes &= ~spl::PRINTER_ATTRIBUTE_SHARED;
    const bool devModeChanged = edits.orientation != loadedEdits_.orientation || edits.copies != loadedEdits_.copies ||
                                edits.color != loadedEdits_.color || edits.duplex != loadedEdits_.duplex;
    if (info.pDevMode && devModeChanged) {
        spl::DevMode& d = *info.pDevMode;
        // Writes a field only when the user changed it, and sets its bit in dmFields so that the
        // value counts. Going from 1 copy to 3 touches dmCopies and DM_COPIES alone, while the
        // color keeps whatever the fresh read returned.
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
    // Loads under the new name, as a rename has taken effect by now, and renews the baseline for
    // the next save. An error from this step concerns only the reading back, since setPrinter has
    // already succeeded.
    rc = load(edits.name);
    if (rc != win::ERROR_SUCCESS) edits = kept;
    return rc;
}

}  // namespace client
