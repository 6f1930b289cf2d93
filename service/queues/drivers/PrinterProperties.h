#pragma once
// What the printer properties dialog ("printui.dll,PrintUIEntry /p") shows
// and changes, without the dialog: a printer as the print spooler holds it
// (name, share, location, comment, driver, port, status and its settings)
// and the changes written back with SetPrinter level 2.
//
// The printer is opened for administration when the spooler grants it to
// the caller (PRINTER_ACCESS_ADMINISTER); otherwise it is opened for use
// only and nothing can be changed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/spooler/SpoolerTypes.h"

namespace client {

// The parts of the printer the user may change.
struct PrinterPropertyEdits {
    std::u16string name;
    std::u16string shareName;
    bool shared = false;
    std::u16string location;
    std::u16string comment;
    // The default device mode's fields; only when the printer has one.
    int16_t orientation = 0;  // DMORIENT_PORTRAIT / DMORIENT_LANDSCAPE
    int16_t copies = 0;
    int16_t color = 0;   // DMCOLOR_MONOCHROME / DMCOLOR_COLOR
    int16_t duplex = 0;  // DMDUP_SIMPLEX / VERTICAL (long edge) / HORIZONTAL (short edge)

    friend bool operator==(const PrinterPropertyEdits&, const PrinterPropertyEdits&) = default;
};

struct PrinterSettingRow {
    std::u16string name;
    std::u16string value;
};

class PrinterProperties {
public:
    // Reads the printer; ERROR_SUCCESS or the spooler's error (the printer
    // does not exist, the spooler does not run).
    uint32_t load(const std::u16string& printerName);

    bool loaded() const { return info_.has_value(); }
    bool canChange() const { return canChange_; }
    bool hasDevMode() const { return info_ && info_->pDevMode.has_value(); }

    const std::u16string& driver() const;
    const std::u16string& port() const;
    // "Ready", or the status bits by name ("Paused, Offline").
    std::u16string status() const;
    uint32_t jobs() const;
    // Every setting as the spooler holds it: attributes, priorities, times,
    // print processor, data type, separator file, parameters and each field
    // of the default device mode that it carries.
    std::vector<PrinterSettingRow> settings() const;

    // What the user sees and edits; filled by load().
    PrinterPropertyEdits edits;
    bool changed() const { return loaded() && edits != loadedEdits_; }
    // Why the edits cannot be saved; empty when they can.
    std::u16string editError() const;

    // Writes the edits with SetPrinter level 2 and reads the printer again.
    // ERROR_ACCESS_DENIED when the caller may not change it,
    // ERROR_INVALID_PARAMETER with editError() not empty, else the
    // spooler's result. Nothing changed: ERROR_SUCCESS without a call.
    uint32_t save();

private:
    std::optional<platform::spooler::PrinterInfo> info_;
    PrinterPropertyEdits loadedEdits_;
    bool canChange_ = false;
};

// The text of a status bit set ("Ready" for none).
std::u16string printerStatusText(uint32_t status);

// What the dialog says when save() gave `result`.
std::u16string printerSaveErrorText(const PrinterProperties& properties, uint32_t result);

// The values offered for the device-mode fields, with their names.
struct PropertyChoice {
    int16_t value;
    std::u16string text;
};
std::vector<PropertyChoice> orientationChoices();
std::vector<PropertyChoice> colorChoices();
std::vector<PropertyChoice> duplexChoices();

// Adds this file's texts (status and attribute names, settings, choices,
// errors) to the properties window's own string table (PrinterUiStrings.h).
void addPrinterPropertyTexts(std::map<uint32_t, std::u16string>& table);

}  // namespace client
