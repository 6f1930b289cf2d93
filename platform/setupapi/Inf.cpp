/*
 * Reads Windows INF files into memory and answers queries about their sections, lines and fields.
 * Bytes are decoded to UTF-16, joined into logical lines, split into sections and fields, and
 * their %name% tokens replaced from the strings of the same file, before the lines join an
 * InfFile. The handle given out is that object, and contexts address a line in it by section and
 * line index. Opening comes first, appending merges more files into the same sections, and closing
 * destroys the object, after which its contexts must not be used. Outcomes are reported through a
 * last-error value kept per thread.
 */
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/setupapi/SetupApi.h"
#include "platform/text/Text.h"

namespace platform::setupapi {

namespace {

// Per thread, so calls on one thread do not disturb the error another is about to read. The
// language is read when a file is loaded, so it has to be set before opening; later changes do not
// affect strings already substituted.
thread_local uint32_t tLastError = 0;
thread_local uint16_t tLanguage = 0x0409;

bool fail(uint32_t code) {
    tLastError = code;
    return false;
}

// U+FEFF counts as a blank, so a byte order mark left in the text does not hide the first section
// header.
bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == 0x1A || c == 0xFEFF; }

}  // namespace

uint32_t lastError() { return tLastError; }
void setLastError(uint32_t code) { tLastError = code; }
// Keeps the low 16 bits, the language part of a locale id: 0x00010407 becomes 0x0407.
void setThreadLocale(uint32_t lcid) { tLanguage = uint16_t(lcid & 0xFFFF); }
uint16_t threadLanguage() { return tLanguage; }

// Three kinds of path are told apart. One starting with '/' is taken as native and accepted only
// below the platform root, after ".." has been collapsed. A bare file name means a file in the
// Windows "inf" folder. The rest is converted as a Windows path.
std::optional<fs::path> nativePath(std::u16string_view path) {
    if (!path.empty() && path.front() == u'/') {
        const fs::path p = fs::path(text::toUtf8(path, text::substitute)).lexically_normal();
        if (paths::isInside(paths::root(), p)) return p;
        return std::nullopt;
    }
    if (paths::isSinglePathElement(path))
        return paths::knownFolder(paths::KnownFolder::Windows) / "inf" / text::toUtf8(path, text::substitute);
    return paths::toNative(path);
}

// ---------------------------------------------------------------------------------------------------------------
// Parsed INF

struct InfLine {
    // Set for "key = values", and also for a line without '=' that holds a single field. That
    // field is then both the key and the first value, so "a.dll" can be found by key and also read
    // as field 1.
    bool hasKey = false;
    std::u16string key;
    std::vector<std::u16string> fields;
};

struct InfSection {
    std::u16string name;
    std::vector<InfLine> lines;
};

class InfFile {
public:
    std::vector<InfSection> sections;
    // Holds indexes rather than pointers because adding a section may move the vector's elements.
    std::unordered_map<std::u16string, uint32_t> byName;  // upper-cased name -> index
    std::vector<fs::path> files;                          // the first is the INF itself

    const InfSection* section(std::u16string_view name) const {
        auto it = byName.find(text::upper(name));
        return it == byName.end() ? nullptr : &sections[it->second];
    }
    // Resolves a context, or gives null if it is out of range. As contexts hold indexes and
    // loading only adds at the ends, a context taken before an append still names the same line
    // afterwards.
    const InfLine* line(const INFCONTEXT& c) const {
        if (c.Section >= sections.size() || c.Line >= sections[c.Section].lines.size()) return nullptr;
        return &sections[c.Section].lines[c.Line];
    }
    // Finds a section regardless of case or creates it, so repeated sections, also from appended
    // files, merge into one that keeps the first spelling. The reference is good only until
    // another section is added.
    InfSection& sectionFor(const std::u16string& name) {
        const std::u16string upperName = text::upper(name);
        auto it = byName.find(upperName);
        if (it != byName.end()) return sections[it->second];
        byName.emplace(upperName, uint32_t(sections.size()));
        sections.push_back(InfSection{name, {}});
        return sections.back();
    }
};

namespace {

// --- decoding ------------------------------------------------------------------------------------------------

char16_t cp1252(uint8_t b) {
    static const char16_t high[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    // Only 0x80 to 0x9F differ from Unicode in this code page; other bytes map to the character of
    // the same number.
    if (b >= 0x80 && b < 0xA0) return high[b - 0x80];
    return char16_t(b);
}

// Picks the encoding from a byte order mark if there is one. Without it the bytes are tried as
// strict UTF-8 and, if that fails, read as code page 1252. The order matters, since 1252 accepts
// any bytes and would garble valid UTF-8.
std::u16string decode(std::string_view bytes) {
    std::u16string out;
    const auto b = [&](size_t i) { return uint8_t(bytes[i]); };
    if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
        (void)platform::bytes::ByteReader(bytes.substr(2)).units((bytes.size() - 2) / 2, out);
        return out;
    }
    if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
        out.reserve(bytes.size() / 2);
        // An odd byte at the end does not make a full unit and is left out.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) out.push_back(char16_t((b(i) << 8) | b(i + 1)));
        return out;
    }
    if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF)
        return text::toUtf16(bytes.substr(3), text::substitute);
    if (text::toUtf16(bytes, out, text::report)) return out;
    out.clear();
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) out.push_back(cp1252(b(i)));
    return out;
}

// --- tokenising ------------------------------------------------------------------------------------------------

struct RawLine {
    uint32_t number = 0;  // 1-based line of its start
    std::u16string text;
};

// Physical lines joined at continuation backslashes.
std::vector<RawLine> logicalLines(const std::u16string& t) {
    // "a = b, \" followed by "c" gives the single line "a = b, c", numbered after its first
    // physical line so that errors point to where the entry starts.
    std::vector<RawLine> out;
    size_t i = 0;
    uint32_t number = 1;
    RawLine current;
    bool continuing = false;
    while (i <= t.size()) {
        size_t end = i;
        while (end < t.size() && t[end] != u'\n' && t[end] != u'\r') ++end;
        std::u16string_view piece(t.data() + i, end - i);
        if (!continuing) {
            current = RawLine{number, {}};
        }
        // A continuation: the last character outside quotes and comments is '\'.
        bool inQuote = false;
        // The backslash may be followed by blanks or a comment, which are dropped with it. A value
        // ending in a quoted path such as "c:\dir\" does not continue, as its last character is
        // the closing quote.
        size_t lastSignificant = std::u16string_view::npos;
        for (size_t k = 0; k < piece.size(); ++k) {
            const char16_t c = piece[k];
            if (c == u'"') inQuote = !inQuote;
            if (!inQuote && c == u';') break;
            if (!isBlank(c)) lastSignificant = k;
        }
        if (lastSignificant != std::u16string_view::npos && piece[lastSignificant] == u'\\' && !inQuote) {
            current.text.append(piece.substr(0, lastSignificant));
            continuing = true;
        } else {
            current.text.append(piece);
            out.push_back(std::move(current));
            current = RawLine{};
            continuing = false;
        }
        if (end >= t.size()) break;
        // CR LF counts as one line end, and a lone CR or LF also ends a line, so the numbering is
        // right for each style.
        if (t[end] == u'\r' && end + 1 < t.size() && t[end + 1] == u'\n') ++end;
        i = end + 1;
        ++number;
    }
    // The text ended right after a continuation backslash; what was gathered so far still counts
    // as a line.
    if (continuing) out.push_back(std::move(current));
    return out;
}

// Splits "a, "b c" ,d" into fields; stops at a comment.
std::vector<std::u16string> splitFields(std::u16string_view s) {
    std::vector<std::u16string> fields;
    std::u16string cur;
    size_t keep = 0;  // length that trailing-blank trimming may not cut (quoted text)
    bool inQuote = false;
    bool any = false;
    auto finish = [&] {
        size_t n = cur.size();
        while (n > keep && isBlank(cur[n - 1])) --n;
        cur.resize(n);
        fields.push_back(std::move(cur));
        cur.clear();
        keep = 0;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (inQuote) {
            if (c == u'"') {
                if (i + 1 < s.size() && s[i + 1] == u'"') {
                    cur.push_back(u'"');
                    ++i;
                } else {
                    inQuote = false;
                }
                keep = cur.size();
            } else {
                cur.push_back(c);
                keep = cur.size();
            }
            continue;
        }
        if (c == u';') break;
        if (c == u'"') {
            inQuote = true;
            any = true;
            keep = cur.size();
            continue;
        }
        if (c == u',') {
            finish();
            any = true;
            continue;
        }
        if (cur.empty() && isBlank(c)) continue;
        cur.push_back(c);
        any = true;
    }
    // The flag any tells an empty line from an empty last field: "a," gives two fields and a pair
    // of quotes one empty field, while blanks or a bare comment give none.
    if (any || !cur.empty()) finish();
    return fields;
}

// The position of the first '=' outside quotes and before a comment.
size_t findEquals(std::u16string_view s) {
    bool inQuote = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c == u'"') inQuote = !inQuote;
        else if (!inQuote && c == u';') return std::u16string_view::npos;
        else if (!inQuote && c == u'=') return i;
    }
    return std::u16string_view::npos;
}

struct ParsedLine {
    uint32_t number = 0;
    InfLine line;
};
struct ParsedSection {
    std::u16string name;
    std::vector<ParsedLine> lines;
};

// Sorts logical lines into sections in file order; a repeated section name gives a second entry
// here and is merged later by load. The first syntax error stops it and sets errorLine, if given,
// to the 1-based line.
bool tokenize(const std::u16string& t, std::vector<ParsedSection>& out, uint32_t* errorLine) {
    for (RawLine& raw : logicalLines(t)) {
        std::u16string_view s = raw.text;
        size_t a = 0;
        while (a < s.size() && isBlank(s[a])) ++a;
        s.remove_prefix(a);
        if (s.empty() || s.front() == u';') continue;
        if (s.front() == u'[') {
            const size_t close = s.find(u']');
            if (close == std::u16string_view::npos) {
                if (errorLine) *errorLine = raw.number;
                return fail(ERROR_BAD_SECTION_NAME_LINE);
            }
            // Text after the closing bracket is ignored and blanks inside are trimmed, so "[
            // Version ] x" names "Version".
            std::u16string_view name = s.substr(1, close - 1);
            while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
            while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
            if (name.size() > kMaxSectionName) {
                if (errorLine) *errorLine = raw.number;
                return fail(ERROR_SECTION_NAME_TOO_LONG);
            }
            out.push_back(ParsedSection{std::u16string(name), {}});
            continue;
        }
        // Blank and comment lines may precede the first header, but an entry there has no section
        // to go to.
        if (out.empty()) {
            if (errorLine) *errorLine = raw.number;
            return fail(ERROR_EXPECTED_SECTION_NAME);
        }
        ParsedLine pl;
        pl.number = raw.number;
        const size_t eq = findEquals(s);
        if (eq != std::u16string_view::npos) {
            // The key is everything before '=', quotes removed, commas kept.
            std::u16string key;
            // Splitting removes quotes and outer blanks; joining again with commas keeps a key
            // such as "a,b" whole.
            const auto keyParts = splitFields(s.substr(0, eq));
            for (size_t k = 0; k < keyParts.size(); ++k) {
                if (k) key.push_back(u',');
                key += keyParts[k];
            }
            pl.line.hasKey = true;
            pl.line.key = std::move(key);
            pl.line.fields = splitFields(s.substr(eq + 1));
        } else {
            pl.line.fields = splitFields(s);
            if (pl.line.fields.size() == 1) {
                pl.line.hasKey = true;
                pl.line.key = pl.line.fields.front();
            }
        }
        out.back().lines.push_back(std::move(pl));
    }
    return true;
}

// --- strings ----------------------------------------------------------------------------------------------------

using StringTable = std::unordered_map<std::u16string, std::u16string>;

std::u16string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return text::toUtf16(buf, text::substitute);
}

// Builds the token table from the most specific section to the most general: for 0x0409 first
// Strings.0409, then Strings.0009 (the low ten bits, the primary language), then plain Strings. As
// emplace keeps an existing entry, a general section only fills in names that are still undefined.
StringTable stringsFor(const std::vector<ParsedSection>& sections, uint16_t language) {
    StringTable table;
    auto load = [&](const std::u16string& name) {
        const std::u16string upperName = text::upper(name);
        for (const auto& s : sections) {
            if (text::upper(s.name) != upperName) continue;
            for (const auto& pl : s.lines) {
                if (!pl.line.hasKey) continue;
                std::u16string value;
                // An unquoted value with commas was split into fields and is put together again
                // here.
                for (size_t i = 0; i < pl.line.fields.size(); ++i) {
                    if (i) value.push_back(u',');
                    value += pl.line.fields[i];
                }
                if (value.size() > kMaxInfString) value.resize(kMaxInfString);
                table.emplace(text::upper(pl.line.key), std::move(value));  // the first definition holds
            }
        }
    };
    load(u"Strings." + hex4(language));
    load(u"Strings." + hex4(uint16_t(language & 0x3FF)));
    load(u"Strings");
    return table;
}

// Replaces %name% tokens in place. With Name defined as Foo, "%Name% 5%%" becomes "Foo 5%". An
// unknown token is kept with its percent signs, as is the rest of the text after an unpaired one.
// Inserted text is not scanned again, so definitions cannot expand without end.
bool substitute(std::u16string& s, const StringTable& table) {
    if (s.find(u'%') == std::u16string::npos) return s.size() <= kMaxInfString;
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        const char16_t c = s[i];
        if (c != u'%') {
            out.push_back(c);
            ++i;
        } else {
            const size_t close = s.find(u'%', i + 1);
            if (close == std::u16string::npos) {
                out.append(s, i, std::u16string::npos);
                break;
            }
            if (close == i + 1) {
                out.push_back(u'%');
            } else {
                auto it = table.find(text::upper(std::u16string_view(s).substr(i + 1, close - i - 1)));
                if (it != table.end()) out += it->second;
                else out.append(s, i, close - i + 1);
            }
            i = close + 1;
        }
        // Tested while the text grows, so many long tokens are stopped early; s is left unchanged
        // on failure.
        if (out.size() > kMaxInfString) return false;
    }
    s = std::move(out);
    return true;
}

// --- loading ------------------------------------------------------------------------------------------------------

bool readFile(const fs::path& p, std::string& bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return fail(win::ERROR_FILE_NOT_FOUND);
    const auto size = fs::file_size(p, ec);
    if (ec) return fail(win::ERROR_FILE_NOT_FOUND);
    // The limit is tested before the buffer is allocated.
    if (size > kMaxInfFileBytes) return fail(ERROR_GENERAL_SYNTAX);
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(win::ERROR_ACCESS_DENIED);
    bytes.resize(size_t(size));
    in.read(bytes.data(), std::streamsize(bytes.size()));
    // Keeps just the bytes really read, in case the file has become shorter since its size was
    // taken.
    bytes.resize(size_t(in.gcount()));
    return true;
}

// The first Signature entry that has a value decides; later ones are not looked at. It runs after
// loading, so the value compared has its tokens already replaced.
bool validSignature(const InfFile& inf) {
    const InfSection* v = inf.section(u"Version");
    if (!v) return false;
    for (const auto& l : v->lines) {
        if (!l.hasKey || !text::equalsIgnoreCase(l.key, u"Signature") || l.fields.empty()) continue;
        const std::u16string& sig = l.fields.front();
        return text::equalsIgnoreCase(sig, u"$Windows NT$") || text::equalsIgnoreCase(sig, u"$Chicago$") ||
               text::equalsIgnoreCase(sig, u"$Windows 95$");
    }
    return false;
}

// Parses `bytes` into `inf` (appending), with the strings of its own file.
bool load(InfFile& inf, std::string_view bytes, uint32_t* errorLine) {
    std::vector<ParsedSection> parsed;
    // A syntax error returns here, before inf is touched, so an append that fails in this way
    // leaves the open INF as it was.
    if (!tokenize(decode(bytes), parsed, errorLine)) return false;
    // Tokens are resolved from this file's own strings only. An appended file neither sees nor
    // changes the strings of the first one.
    const StringTable table = stringsFor(parsed, tLanguage);
    for (auto& ps : parsed) {
        // The string sections themselves are stored as written: a percent sign in a definition is
        // not expanded.
        const bool isStrings = text::upper(ps.name).rfind(u"STRINGS", 0) == 0;
        InfSection& section = inf.sectionFor(ps.name);
        for (auto& pl : ps.lines) {
            bool ok = true;
            if (!isStrings) {
                if (pl.line.hasKey) ok = substitute(pl.line.key, table);
                for (auto& f : pl.line.fields) ok = ok && substitute(f, table);
            } else {
                ok = pl.line.key.size() <= kMaxInfString;
                for (auto& f : pl.line.fields) ok = ok && f.size() <= kMaxInfString;
            }
            if (!ok) {
                if (errorLine) *errorLine = pl.number;
                return fail(ERROR_GENERAL_SYNTAX);
            }
            section.lines.push_back(std::move(pl.line));
        }
    }
    return true;
}

// Makes the final checks and hands the object over to the caller, who must end it with
// setupCloseInfFile. On a failed check the unique_ptr destroys it.
HINF finishOpen(std::unique_ptr<InfFile> inf, std::u16string_view infClass, uint32_t style) {
    // The signature is demanded only when INF_STYLE_WIN4 is set without INF_STYLE_OLDNT, so a
    // caller accepting both styles can open a file that has none.
    if ((style & INF_STYLE_WIN4) && !(style & INF_STYLE_OLDNT) && !validSignature(*inf)) {
        fail(ERROR_WRONG_INF_STYLE);
        return nullptr;
    }
    if (!infClass.empty()) {
        std::u16string cls;
        INFCONTEXT c;
        if (!setupFindFirstLine(inf.get(), u"Version", u"Class", &c) || !setupGetStringField(c, 1, &cls) ||
            !text::equalsIgnoreCase(cls, infClass)) {
            fail(0xE0000203 /* ERROR_CLASS_MISMATCH */);
            return nullptr;
        }
    }
    tLastError = 0;
    return inf.release();
}

}  // namespace

// The name is not read from disk; it tells where the INF is taken to be, so that files it names
// can be looked for beside it.
HINF setupOpenInfFromBytes(std::string_view bytes, std::u16string_view name, uint32_t style, uint32_t* errorLine) {
    if (errorLine) *errorLine = 0;
    if (bytes.size() > kMaxInfFileBytes) {
        fail(ERROR_GENERAL_SYNTAX);
        return nullptr;
    }
    auto inf = std::make_unique<InfFile>();
    if (!name.empty()) {
        if (auto p = nativePath(name)) inf->files.push_back(*p);
    }
    // Keeps files.front() present even without a usable name. relatedFile skips an empty path and
    // goes straight to the Windows folder.
    if (inf->files.empty()) inf->files.push_back(fs::path());
    if (!load(*inf, bytes, errorLine)) return nullptr;
    return finishOpen(std::move(inf), u"", style);
}

HINF setupOpenInfFile(std::u16string_view path, std::u16string_view infClass, uint32_t style, uint32_t* errorLine) {
    if (errorLine) *errorLine = 0;
    const auto p = nativePath(path);
    if (!p) {
        fail(win::ERROR_BAD_PATHNAME);
        return nullptr;
    }
    std::string bytes;
    if (!readFile(*p, bytes)) return nullptr;
    auto inf = std::make_unique<InfFile>();
    inf->files.push_back(*p);
    if (!load(*inf, bytes, errorLine)) return nullptr;
    return finishOpen(std::move(inf), infClass, style);
}

namespace {

// A file named by an INF: a single file name, looked for beside the INF,
// then in the Windows INF folder.
std::optional<fs::path> relatedFile(const InfFile& inf, std::u16string_view name) {
    // A name with directories in it is refused, so an INF can refer only to files in the two
    // folders searched here.
    if (!paths::isSinglePathElement(name)) return std::nullopt;
    const std::string n = text::toUtf8(name, text::substitute);
    std::error_code ec;
    if (!inf.files.empty() && !inf.files.front().empty()) {
        const fs::path beside = inf.files.front().parent_path() / n;
        if (fs::is_regular_file(beside, ec)) return beside;
    }
    const fs::path store = paths::knownFolder(paths::KnownFolder::Windows) / "inf" / n;
    if (fs::is_regular_file(store, ec)) return store;
    return std::nullopt;
}

bool appendFile(InfFile& inf, const fs::path& p, uint32_t* errorLine) {
    // Appending a file twice, or the INF to itself, succeeds without loading it again; otherwise
    // its lines would appear twice.
    for (const auto& f : inf.files)
        if (f == p) return true;  // already part of it
    std::string bytes;
    if (!readFile(p, bytes)) return false;
    if (!load(inf, bytes, errorLine)) return false;
    inf.files.push_back(p);
    return true;
}

}  // namespace

// With an empty path it appends the files named by the INF's own LayoutFile entry, otherwise the
// one given. Sections of the same name are extended, so earlier lines keep their indexes.
bool setupOpenAppendInfFile(std::u16string_view path, HINF inf, uint32_t* errorLine) {
    if (errorLine) *errorLine = 0;
    if (!inf) return fail(win::ERROR_INVALID_HANDLE);
    if (path.empty()) {
        INFCONTEXT c;
        if (!setupFindFirstLine(inf, u"Version", u"LayoutFile", &c)) return fail(ERROR_LINE_NOT_FOUND);
        // The count comes from the first LayoutFile line and is taken once. Entries that appended
        // files bring along go to the end of the section and are not followed.
        const uint32_t n = setupGetFieldCount(c);
        bool all = true;
        for (uint32_t i = 1; i <= n; ++i) {
            std::u16string name;
            if (!setupGetStringField(c, i, &name)) continue;
            const auto p = relatedFile(*inf, name);
            if (!p) {
                all = fail(win::ERROR_FILE_NOT_FOUND);
                continue;
            }
            // The call is on the left of && so that the remaining files are still appended after
            // one has failed.
            all = appendFile(*inf, *p, errorLine) && all;
        }
        if (all) tLastError = 0;
        return all;
    }
    std::optional<fs::path> p;
    if (paths::isSinglePathElement(path)) p = relatedFile(*inf, path);
    else p = nativePath(path);
    if (!p) return fail(win::ERROR_FILE_NOT_FOUND);
    if (!appendFile(*inf, *p, errorLine)) return false;
    tLastError = 0;
    return true;
}

void setupCloseInfFile(HINF inf) { delete inf; }

fs::path infFilePath(HINF inf) { return inf && !inf->files.empty() ? inf->files.front() : fs::path(); }

// A section that exists but has no lines gives 0; -1 is kept for a bad handle or an unknown
// section.
int64_t setupGetLineCount(HINF inf, std::u16string_view section) {
    if (!inf) {
        fail(win::ERROR_INVALID_HANDLE);
        return -1;
    }
    const InfSection* s = inf->section(section);
    if (!s) {
        fail(ERROR_SECTION_NOT_FOUND);
        return -1;
    }
    return int64_t(s->lines.size());
}

// The index counts from 0 across the merged section, so lines of appended files follow those of
// the INF itself.
bool setupGetLineByIndex(HINF inf, std::u16string_view section, uint32_t index, INFCONTEXT* context) {
    if (!inf || !context) return fail(win::ERROR_INVALID_PARAMETER);
    auto it = inf->byName.find(text::upper(section));
    if (it == inf->byName.end()) return fail(ERROR_SECTION_NOT_FOUND);
    if (index >= inf->sections[it->second].lines.size()) return fail(ERROR_LINE_NOT_FOUND);
    *context = INFCONTEXT{inf, it->second, index};
    tLastError = 0;
    return true;
}

namespace {
// A null key matches any line. With a key, lines that have none are passed over and case is
// ignored. The context is written only on success.
bool findFrom(HINF inf, uint32_t section, uint32_t start, const std::u16string_view* key, INFCONTEXT* out) {
    const auto& lines = inf->sections[section].lines;
    for (uint32_t i = start; i < lines.size(); ++i) {
        if (key && !(lines[i].hasKey && text::equalsIgnoreCase(lines[i].key, *key))) continue;
        *out = INFCONTEXT{inf, section, i};
        tLastError = 0;
        return true;
    }
    return fail(ERROR_LINE_NOT_FOUND);
}
}  // namespace

bool setupFindFirstLine(HINF inf, std::u16string_view section, const std::u16string_view* key,
                        INFCONTEXT* context) {
    if (!inf || !context) return fail(win::ERROR_INVALID_PARAMETER);
    auto it = inf->byName.find(text::upper(section));
    if (it == inf->byName.end()) return fail(ERROR_SECTION_NOT_FOUND);
    return findFrom(inf, it->second, 0, key, context);
}

bool setupFindFirstLine(HINF inf, std::u16string_view section, std::u16string_view key, INFCONTEXT* context) {
    return setupFindFirstLine(inf, section, &key, context);
}

// The indexes are passed by value before the result is written, so in and *out may be the same
// context, as in a loop that steps through a section. An in that names no line is refused.
bool setupFindNextLine(const INFCONTEXT& in, INFCONTEXT* out) {
    if (!in.Inf || !out || !in.Inf->line(in)) return fail(win::ERROR_INVALID_PARAMETER);
    return findFrom(in.Inf, in.Section, in.Line + 1, nullptr, out);
}

bool setupFindNextMatchLine(const INFCONTEXT& in, std::u16string_view key, INFCONTEXT* out) {
    if (!in.Inf || !out || !in.Inf->line(in)) return fail(win::ERROR_INVALID_PARAMETER);
    return findFrom(in.Inf, in.Section, in.Line + 1, &key, out);
}

// The key is not counted: "k = a,b" gives 2. A line without '=' that holds one field gives 1.
uint32_t setupGetFieldCount(const INFCONTEXT& context) {
    const InfLine* l = context.Inf ? context.Inf->line(context) : nullptr;
    if (!l) {
        fail(win::ERROR_INVALID_PARAMETER);
        return 0;
    }
    return uint32_t(l->fields.size());
}

namespace {
bool give(const std::u16string& value, std::u16string* out, size_t bufferChars) {
    // A bufferChars of 0 means no limit. Otherwise room for a terminator is counted, so "abc"
    // needs 4, and a value that does not fit leaves the output untouched.
    if (bufferChars && value.size() + 1 > bufferChars) return fail(win::ERROR_INSUFFICIENT_BUFFER);
    if (out) *out = value;
    tLastError = 0;
    return true;
}
}  // namespace

bool setupGetStringField(const INFCONTEXT& context, uint32_t index, std::u16string* out, size_t bufferChars) {
    const InfLine* l = context.Inf ? context.Inf->line(context) : nullptr;
    if (!l) return fail(win::ERROR_INVALID_PARAMETER);
    // Index 0 is the key and values count from 1, hence the index - 1 below. A line without a key
    // has no field 0.
    if (index == 0) {
        if (!l->hasKey) return fail(win::ERROR_INVALID_PARAMETER);
        return give(l->key, out, bufferChars);
    }
    if (index > l->fields.size()) return fail(win::ERROR_INVALID_PARAMETER);
    return give(l->fields[index - 1], out, bufferChars);
}

// "-0x10" gives -16: the sign is taken, then the prefix, then the digits 1 and 0 as 16. Empty
// text, a sign or "0x" alone, and stray characters, blanks included, are invalid data.
bool setupGetIntField(const INFCONTEXT& context, uint32_t index, int32_t* out) {
    std::u16string s;
    if (!setupGetStringField(context, index, &s)) return false;
    // Decimal, or hexadecimal with 0x; an optional sign.
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    int base = 10;
    if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return fail(win::ERROR_INVALID_DATA);
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i];
        int d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return fail(win::ERROR_INVALID_DATA);
        v = v * uint64_t(base) + uint64_t(d);
        // Tested after each digit, so v is at most 32 bits wide before the next multiplication and
        // the 64-bit product cannot overflow.
        if (v > 0xFFFFFFFFull) return fail(win::ERROR_INVALID_DATA);
    }
    const uint32_t u = uint32_t(v);
    // The full unsigned range is accepted and wraps into the signed result, so "0xFFFFFFFF" reads
    // as -1. Negating in unsigned arithmetic avoids signed overflow for 0x80000000.
    if (out) *out = negative ? int32_t(0u - u) : int32_t(u);
    return true;
}

// Joins the values without the key. Quotes are not put back, so a comma that was inside a quoted
// field looks like a separator: the fields "a" and "b,c" give "a,b,c".
bool setupGetLineText(const INFCONTEXT& context, std::u16string* out, size_t bufferChars) {
    const InfLine* l = context.Inf ? context.Inf->line(context) : nullptr;
    if (!l) return fail(win::ERROR_INVALID_PARAMETER);
    std::u16string text;
    for (size_t i = 0; i < l->fields.size(); ++i) {
        if (i) text.push_back(u',');
        text += l->fields[i];
    }
    return give(text, out, bufferChars);
}

// Uses the first line with this key; further lines with the same key need setupFindNextMatchLine.
bool setupGetLineText(HINF inf, std::u16string_view section, std::u16string_view key, std::u16string* out,
                      size_t bufferChars) {
    INFCONTEXT c;
    if (!setupFindFirstLine(inf, section, key, &c)) return false;
    return setupGetLineText(c, out, bufferChars);
}

}  // namespace platform::setupapi
