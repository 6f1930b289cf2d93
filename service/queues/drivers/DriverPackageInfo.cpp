/*
 * Collects the manufacturer and model names that driver INF files offer, and finds the INF in a
 * folder tree that offers a wanted model. A parse stores the machine's version and architecture,
 * checks the Version section, then opens the INF again for each language and appends what it finds
 * to one shared list. The folder search clears that list before each INF and looks through it
 * afterwards. A direct parse does not clear it, so repeated parses on one object add up, and
 * lookups see nothing until a parse has run.
 */
#include "service/queues/drivers/DriverPackageInfo.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <system_error>

#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/InfCommon.h"

namespace setup = platform::setupapi;
namespace fs = std::filesystem;

namespace {

constexpr char16_t kPrinterClassGuid[] = u"{4D36E979-E325-11CE-BFC1-08002BE10318}";
// Each language reads the whole INF again: a file naming more languages
// than any driver has is read in the first ones only.
constexpr size_t kMaxLanguages = 256;

bool readWholeFile(const std::u16string& path, std::string& bytes) {
    const auto p = setup::nativePath(path);
    if (!p) return false;
    std::error_code ec;
    const auto size = fs::file_size(*p, ec);
    // Tested before the buffer is sized, so a file above the limit is refused without allocating
    // for it.
    if (ec || size > setup::kMaxInfFileBytes) return false;
    std::ifstream in(*p, std::ios::binary);
    if (!in) return false;
    bytes.resize(size_t(size));
    in.read(bytes.data(), std::streamsize(bytes.size()));
    // Keeps only the bytes really read; if the file shrank after its size was taken, the rest
    // would be zero bytes.
    bytes.resize(size_t(in.gcount()));
    return true;
}

int hexDigit(uint32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// Finds "[strings." in lower-cased text and reads the hexadecimal number after it.
template <typename Char>
void scanLanguages(const std::basic_string<Char>& lower, std::vector<uint16_t>& found) {
    static const char prefix[] = "[strings.";
    const std::basic_string<Char> needle(prefix, prefix + 9);
    size_t at = lower.find(needle);
    while (at != std::basic_string<Char>::npos) {
        uint32_t v = 0;
        for (size_t i = at + 9; i < lower.size(); ++i) {
            const int d = hexDigit(uint32_t(lower[i]));
            if (d < 0) break;
            // Only the low 16 bits are kept in the end, so extra leading digits drop out:
            // "[strings.10407]" gives 0x0407. With no digit at all the language is 0.
            v = (v << 4) | uint32_t(d);
        }
        found.push_back(uint16_t(v & 0xFFFF));
        // 14 is the length of a full header such as "[strings.0407]": 9 for the prefix, 4 digits
        // and the bracket.
        at = lower.find(needle, at + 14);
    }
}

}  // namespace

std::vector<uint16_t> DriverPackageInfo::infLanguages(const std::string& bytes) {
    std::vector<uint16_t> found;
    if (bytes.size() >= 2) {
        // The bytes FF FE mark UTF-16 little-endian text, which is scanned as 16-bit units after
        // the mark. Anything else is scanned byte by byte, which suffices because the header
        // searched for is plain ASCII.
        if (uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
            std::u16string t;
            (void)platform::bytes::ByteReader(std::string_view(bytes).substr(2)).units((bytes.size() - 2) / 2, t);
            for (char16_t& c : t) c = char16_t(std::towlower(wint_t(c)));
            scanLanguages(t, found);
        } else {
            std::string t = bytes;
            for (char& c : t)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            scanLanguages(t, found);
        }
    }
    // 0x0409 first, then the last found first. A language found twice is
    // read twice: the order decides the language the thread keeps, which
    // the manual INF installer reads the INF in next.
    std::vector<uint16_t> out{0x0409};
    // Sections 0407 then 040C in the file give 0409, 040C, 0407. The leading 0x0409 counts towards
    // the limit, so at most 255 come from the file, and those cut off are the ones nearest its
    // start.
    for (auto it = found.rbegin(); it != found.rend() && out.size() < kMaxLanguages; ++it) out.push_back(*it);
    return out;
}

int DriverPackageInfo::parseDriverPackageInf(const std::u16string& infPath, bool checkPrinterClass,
                                             bool useBestDecoration) {
    const auto facts = client::inf::readMachineFacts();
    // Kept in members because readModels and selectDecoration rebuild their machine facts from
    // them; a parse must therefore come before selectDecoration.
    osMajor_ = facts.major;
    osMinor_ = facts.minor;
    architecture_ = facts.architecture;

    // Step 2 and 3: the INF must open, carry a known signature and, when
    // asked, be of the printer class.
    {
        setup::ScopedInf inf(setup::setupOpenInfFile(infPath, u"", setup::INF_STYLE_WIN4));
        if (!inf) return 1;
        std::u16string signature;
        if (!setup::setupFindFirstLine(inf.get(), u"Version", u"Signature", &versionContext_) ||
            !setup::setupGetLineText(versionContext_, &signature) ||
            !(platform::text::equalsIgnoreCase(signature, u"$windows nt$") ||
              platform::text::equalsIgnoreCase(signature, u"$chicago$")))
            return 1;
        // Only an entry that is present and differs refuses the INF; one without Class or
        // ClassGUID passes. Class is compared exactly, the GUID ignoring case.
        if (checkPrinterClass) {
            std::u16string value;
            if (setup::setupFindFirstLine(inf.get(), u"Version", u"Class", &versionContext_) &&
                setup::setupGetLineText(versionContext_, &value) && value != u"Printer")
                return 1;
            if (setup::setupFindFirstLine(inf.get(), u"Version", u"ClassGUID", &versionContext_) &&
                setup::setupGetLineText(versionContext_, &value) &&
                !platform::text::equalsIgnoreCase(value, kPrinterClassGuid))
                return 1;
        }
    }

    // Step 4: the languages to read the INF in.
    std::string bytes;
    // An unreadable file leaves no bytes to scan, so the INF is still read once, in 0x0409.
    if (!readWholeFile(infPath, bytes)) bytes.clear();
    // Step 5: one reading per language.
    for (uint16_t language : infLanguages(bytes)) {
        // The locale must be set before the INF is opened, as it decides which strings section the
        // names are resolved from.
        setup::setThreadLocale(language);
        setup::ScopedInf inf(setup::setupOpenInfFile(infPath, u"", setup::INF_STYLE_WIN4));
        if (!inf) continue;
        // Models added before the stop stay in the list, so a result of 1 does not mean an empty
        // list.
        if (!readModels(inf.get(), checkPrinterClass, useBestDecoration)) return 1;
    }
    return 0;
}

std::u16string DriverPackageInfo::selectDecoration(uint32_t fieldCount) {
    const client::inf::MachineFacts m{osMajor_, osMinor_, architecture_};
    return client::inf::selectDecoration(manufacturerContext_, fieldCount, client::inf::packageDecorations(m), 260,
                                         &currentDecoration_);
}

bool DriverPackageInfo::readModels(setup::HINF inf, bool checkPrinterClass, bool useBestDecoration) {
    const client::inf::MachineFacts m{osMajor_, osMinor_, architecture_};
    if (!setup::setupFindFirstLine(inf, u"Manufacturer", nullptr, &manufacturerContext_)) return false;
    do {
        std::u16string manufacturer;
        (void)setup::setupGetStringField(manufacturerContext_, 0, &manufacturer);
        const uint32_t fieldCount = setup::setupGetFieldCount(manufacturerContext_);
        std::u16string first;
        // Field 1 names the models section and later fields are decorations of it: "Acme, NTAMD64"
        // reads [Acme], then [Acme.NTAMD64]. A failed read past field 1 is simply the end of the
        // line, but a line without field 1 ends the reading of the INF.
        for (uint32_t k = 1;; ++k) {
            std::u16string field;
            if (!setup::setupGetStringField(manufacturerContext_, k, &field)) {
                if (k == 1) return false;
                break;
            }
            if (k == 1) first = field;
            std::u16string section = k == 1 ? first : first + u"." + field;
            // On x64 the line "Acme, NTAMD64" makes field 1 read [Acme.NTAMD64] instead of [Acme].
            // When no decoration fits, the section name stays as it was.
            if (useBestDecoration && fieldCount > 1) {
                const std::u16string decoration = selectDecoration(fieldCount);
                if (!decoration.empty()) section += u"." + decoration;
            }
            const int64_t lines = setup::setupGetLineCount(inf, section);
            // A negative count means there is no such section, which is normal for a decoration
            // the INF names but does not fill.
            if (lines < 0) continue;
            for (int64_t i = 0; i < lines; ++i) {
                std::u16string model, hardwareId;
                if (!setup::setupGetLineByIndex(inf, section, uint32_t(i), &modelContext_) ||
                    !setup::setupGetStringField(modelContext_, 0, &model))
                    return false;
                (void)setup::setupGetStringField(modelContext_, 2, &hardwareId);  // optional
                if (checkPrinterClass && client::inf::excludedFromSelect(inf, hardwareId, m)) continue;
                addModel(manufacturer, model);
            }
        }
    } while (setup::setupFindNextLine(manufacturerContext_, &manufacturerContext_));
    return true;
}

void DriverPackageInfo::addModel(const std::u16string& manufacturer, const std::u16string& model) {
    // Sections and languages repeat the same names, so an exact pair is stored once, at its first
    // position. A name translated differently in another language becomes its own entry.
    for (const auto& e : models_)
        if (e.manufacturer == manufacturer && e.model == model) return;
    models_.push_back(DriverModelEntry{manufacturer, model});
}

bool DriverPackageInfo::hasModel(const std::u16string& model) const {
    auto fold = [](char16_t c) { return char16_t(std::towlower(wint_t(c))); };
    for (const auto& e : models_) {
        // Folding maps one unit to one unit, so names of different length can never match.
        if (e.model.size() != model.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < model.size(); ++i) same = fold(e.model[i]) == fold(model[i]);
        if (same) return true;
    }
    return false;
}

bool DriverPackageInfo::getModelAt(size_t index, std::u16string& manufacturer, std::u16string& model) const {
    // Past the end, both outputs are left untouched.
    if (index >= models_.size()) return false;
    manufacturer = models_[index].manufacturer;
    model = models_[index].model;
    return true;
}

namespace {

bool isInfName(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return tail == ".inf";
}

void listInfFiles(const fs::path& dir, const std::string& prefix, std::vector<std::u16string>& out, int depth) {
    if (depth > 32) return;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // Directory iteration has no defined order; sorting makes the list, and so the INF that a
    // search picks, repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink(ec)) continue;  // a package's links are not followed
        // The depth limit of 32 bounds the recursion. Inserting at the front reverses the visiting
        // order: a.inf, b\c.inf, d.inf end up as d.inf, b\c.inf, a.inf.
        if (e.is_directory(ec)) listInfFiles(e.path(), prefix + name + "\\", out, depth + 1);
        else if (e.is_regular_file(ec) && isInfName(name))
            out.insert(out.begin(), platform::text::toUtf16(prefix + name, platform::text::substitute));
    }
}

}  // namespace

std::vector<std::u16string> DriverPackageInfo::findInfFiles(const std::u16string& folder) {
    std::vector<std::u16string> out;
    if (const auto dir = setup::nativePath(folder)) listInfFiles(*dir, "", out, 0);
    return out;
}

std::u16string DriverPackageInfo::findDriverPackageInf(const std::u16string& model, const std::u16string& folder,
                                                       bool checkPrinterClass, bool useBestDecoration) {
    for (const auto& relative : findInfFiles(folder)) {
        // Without this, a model of an earlier INF would be credited to the current one.
        models_.clear();
        // A native folder keeps native separators.
        const char16_t sep = !folder.empty() && folder.front() == u'/' ? u'/' : u'\\';
        std::u16string path = folder;
        if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path += sep;
        for (char16_t c : relative) path += c == u'\\' ? sep : c;
        // The result is ignored on purpose: an INF whose reading stopped early can still match
        // through the models it gave up to then.
        parseDriverPackageInf(path, checkPrinterClass, useBestDecoration);
        for (const auto& e : models_)
            if (e.model == model) return path;
    }
    return u"";
}

std::shared_ptr<DriverPackageInfo> parseInboxDriverPackage(const std::u16string& ntPrintInfPath) {
    auto info = std::make_shared<DriverPackageInfo>();
    // The object is returned even when the INF is refused; its model list is then empty, so
    // callers need no null check.
    info->parseDriverPackageInf(ntPrintInfPath, false, false);
    return info;
}
