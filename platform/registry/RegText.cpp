// ".reg" text: import and export.
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <map>

#include "platform/bytes/ByteCursor.h"
#include "platform/registry/Registry.h"
#include "platform/registry/Store.h"
#include "platform/text/Text.h"

namespace platform::registry {

using namespace platform::win;
using detail::kRootId;
using detail::setError;
using detail::Store;

namespace {

// Matched exactly against the first non-blank line on import, after trimming, and written
// unchanged at the top of each export.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// One step of an import. parse fills a list of these in file order without touching a store, and
// applyOps runs them. The path is relative to root, an empty name means the key's default value,
// and type and data count for SetValue alone.
struct Op {
    enum Kind { CreateKey, DeleteTree, SetValue, DeleteValue } kind;
    Root root;
    std::u16string path;
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Counted from 1, and kept so that an error found while applying can still point at the text.
    size_t line = 0;
};

uint32_t lineError(size_t line, const std::string& what) {
    return setError(ERROR_INVALID_DATA, "line " + std::to_string(line) + ": " + what);
}

// A '\r' is dropped at the end only: parse splits at '\n', so CRLF text leaves one there. The
// result is a view of the same characters and lives no longer than they do.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works from the most significant digit: "ff" gives 15, then 15 * 16 + 15 = 255. maxDigits is also
// the guard against overflow; callers pass 2 for a byte and 8 for 32 bits. After a false result
// out may hold a partial number.
bool parseHexNumber(std::string_view s, uint64_t& out, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return false;
    out = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        out = out * 16 + uint64_t(d);
    }
    return true;
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the closing quote.
bool readQuoted(std::string_view s, size_t& pos, std::string& out, std::string& error) {
    out.clear();
    // Steps over the opening quote without looking at it, so the caller must have checked that it
    // is there.
    ++pos;
    while (pos < s.size()) {
        const char c = s[pos++];
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= s.size()) break;
            const char e = s[pos++];
            // Other escapes are refused rather than copied: "C:\temp" is an error and has to be
            // written "C:\\temp". Going byte by byte is sound in UTF-8, where neither a quote nor
            // a backslash occurs inside a longer sequence.
            if (e != '\\' && e != '"') {
                error = std::string("unsupported escape \\") + e + " (only \\\\ and \\\" are known)";
                return false;
            }
            out.push_back(e);
        } else {
            out.push_back(c);
        }
    }
    error = "unterminated string";
    return false;
}

bool parseHexBytes(std::string_view s, std::vector<uint8_t>& out) {
    out.clear();
    s = trim(s);
    // "hex:" with nothing after it is a value of zero bytes, which is also what the export writes
    // for empty data.
    if (s.empty()) return true;
    size_t pos = 0;
    for (;;) {
        const size_t comma = s.find(',', pos);
        const std::string_view item = trim(s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos));
        uint64_t v = 0;
        // An empty item fails here, so both "01,,02" and a trailing comma as in "01," are errors.
        if (!parseHexNumber(item, v, 2)) return false;
        out.push_back(uint8_t(v));
        if (comma == std::string_view::npos) return true;
        pos = comma + 1;
    }
}

// Decodes the file: UTF-16LE with BOM, or UTF-8 (BOM optional).
bool decodeText(std::string_view raw, std::string& out) {
    // The byte order mark is the one sign of UTF-16; without it the text is taken as UTF-8.
    if (raw.size() >= 2 && uint8_t(raw[0]) == 0xFF && uint8_t(raw[1]) == 0xFE) {
        // An odd byte count would leave half a code unit at the end.
        if (raw.size() % 2) return false;
        std::u16string w;
        (void)platform::bytes::ByteReader(raw.substr(2)).units((raw.size() - 2) / 2, w);
        return text::toUtf8(w, out, text::report);
    }
    // The mark has to go, or the header comparison in parse would fail on the first line.
    if (raw.size() >= 3 && uint8_t(raw[0]) == 0xEF && uint8_t(raw[1]) == 0xBB && uint8_t(raw[2]) == 0xBF)
        raw.remove_prefix(3);
    // The bytes are not checked here. parse finds invalid UTF-8 when it converts names and
    // strings, and can then name the line.
    out.assign(raw);
    return true;
}

// Turns the whole text into operations and stops at the first error. A key line sets root and path
// for the value lines below it, so the loop carries that state from line to line. One operation
// may use up several lines when hex data is continued.
uint32_t parse(std::string_view textIn, std::vector<Op>& ops) {
    std::vector<std::string_view> lines;
    // The views point into textIn. Running while pos <= size means that even empty text gives one
    // line, and text ending in '\n' gives a last empty one.
    for (size_t pos = 0; pos <= textIn.size();) {
        size_t nl = textIn.find('\n', pos);
        if (nl == std::string_view::npos) nl = textIn.size();
        lines.push_back(textIn.substr(pos, nl - pos));
        pos = nl + 1;
    }
    size_t i = 0;
    while (i < lines.size() && trim(lines[i]).empty()) ++i;
    if (i == lines.size() || trim(lines[i]) != kHeader)
        return lineError(i < lines.size() ? i + 1 : 1, "expected \"" + std::string(kHeader) + "\"");
    ++i;
    bool inKey = false;
    Root root;
    std::u16string path;
    for (; i < lines.size(); ++i) {
        const size_t lineNo = i + 1;
        const std::string_view line = trim(lines[i]);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return lineError(lineNo, "a key line must end with ']'");
            std::string_view inner = line.substr(1, line.size() - 2);
            // "[-HKEY_CURRENT_USER\A]" deletes the key with all below it. The minus is removed
            // before the root name is read.
            const bool del = !inner.empty() && inner[0] == '-';
            if (del) inner.remove_prefix(1);
            std::u16string wide;
            if (!text::toUtf16(inner, wide, text::report)) return lineError(lineNo, "the key name is not valid UTF-8");
            if (!parseRootedPath(wide, root, path))
                return lineError(lineNo, "unknown root key in \"" + std::string(inner) +
                                             "\" (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS\\<uid>)");
            std::vector<std::u16string_view> comps;
            // Run for its checks; the operation keeps the joined path, and comps is needed again
            // only to see whether the path names the root itself.
            if (!detail::splitPath(path, comps))
                return lineError(lineNo, "a key name is longer than 255 characters or holds a NUL");
            if (del && comps.empty()) return lineError(lineNo, "refusing to delete a whole root key");
            ops.push_back(Op{del ? Op::DeleteTree : Op::CreateKey, root, path, {}, 0, {}, lineNo});
            // A deleted key takes no values: a value line after "[-...]" is an error until another
            // key line opens a section.
            inKey = !del;
            continue;
        }
        if (line[0] != '"' && line[0] != '@') return lineError(lineNo, "expected a [key] line or a value line");
        if (!inKey) return lineError(lineNo, "a value line outside a key section");
        Op op{Op::SetValue, root, path, {}, 0, {}, lineNo};
        size_t pos = 0;
        std::string name, error;
        // "@" leaves the name empty, which stands for the default value, just as a quoted empty
        // name does.
        if (line[0] == '@') {
            pos = 1;
        } else if (!readQuoted(line, pos, name, error)) {
            return lineError(lineNo, "value name: " + error);
        }
        if (!text::toUtf16(name, op.name, text::report)) return lineError(lineNo, "the value name is not valid UTF-8");
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size() || line[pos] != '=') return lineError(lineNo, "expected '=' after the value name");
        std::string_view spec = trim(line.substr(pos + 1));
        // Only a bare minus deletes; a quoted "-" is a string of one character.
        if (spec == "-") {
            op.kind = Op::DeleteValue;
        } else if (!spec.empty() && spec[0] == '"') {
            size_t p = 0;
            std::string value;
            if (!readQuoted(spec, p, value, error)) return lineError(lineNo, "value: " + error);
            // p now stands behind the closing quote, and only blanks may follow, so a comment
            // after a string is an error too.
            if (!trim(spec.substr(p)).empty()) return lineError(lineNo, "unexpected text after the string value");
            std::u16string w;
            if (!text::toUtf16(value, w, text::report)) return lineError(lineNo, "the value is not valid UTF-8");
            op.type = REG_SZ;
            // The stored form of a string carries its terminating NUL: "ab" becomes three units,
            // six bytes.
            platform::bytes::ByteWriter(op.data).units(w).u16(0);
        } else if (spec.substr(0, 6) == "dword:") {
            uint64_t v = 0;
            if (!parseHexNumber(trim(spec.substr(6)), v, 8))
                return lineError(lineNo, "dword: needs 1 to 8 hex digits");
            op.type = REG_DWORD;
            platform::bytes::ByteWriter(op.data).u32(uint32_t(v));
        } else if (spec.substr(0, 3) == "hex") {
            size_t colon = spec.find(':');
            if (colon == std::string_view::npos) return lineError(lineNo, "hex value without ':'");
            // What lies between "hex" and the colon: nothing for "hex:", "(7)" for "hex(7):",
            // where the colon is at 6 and three characters are taken.
            const std::string_view kind = spec.substr(3, colon - 3);
            if (kind.empty()) {
                op.type = REG_BINARY;
            } else {
                uint64_t t = 0;
                // The length test comes first, since "()" holds no number. The digits are
                // hexadecimal, so "hex(b):" means type 11.
                if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')' ||
                    !parseHexNumber(kind.substr(1, kind.size() - 2), t, 8))
                    return lineError(lineNo, "hex(N): needs a hex type number");
                op.type = uint32_t(t);
            }
            // Continuation lines: a trailing backslash joins the next line.
            std::string bytes(spec.substr(colon + 1));
            // "01,02,\" followed by "  03" becomes "01,02,03". Advancing i here keeps the outer
            // loop from reading the joined lines again, while lineNo stays at the line where the
            // value began.
            while (!bytes.empty() && bytes.back() == '\\') {
                bytes.pop_back();
                if (i + 1 >= lines.size()) return lineError(lineNo, "the hex data continues past the end");
                bytes += trim(lines[++i]);
            }
            if (!parseHexBytes(bytes, op.data))
                return lineError(lineNo, "hex data must be bytes of two hex digits separated by commas");
        } else {
            return lineError(lineNo, "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)");
        }
        ops.push_back(std::move(op));
    }
    return ERROR_SUCCESS;
}

// Applies the operations that belong to one store, in one transaction.
uint32_t applyOps(Store& store, const std::vector<const Op*>& ops) {
    return store.write([&](detail::Txn& t) -> uint32_t {
        // The key of the latest section, so its values need no new lookup. A lastId of 0 means
        // that nothing is remembered.
        std::u16string lastPath;
        int64_t lastId = 0;
        for (const Op* op : ops) {
            int64_t id = 0;
            std::u16string stored;
            uint32_t code = ERROR_SUCCESS;
            switch (op->kind) {
                case Op::CreateKey: {
                    bool created = false;
                    code = store.createPath(t, kRootId, op->path, id, stored, created);
                    lastPath = op->path;
                    lastId = id;
                    break;
                }
                case Op::DeleteTree:
                    // The remembered key may lie inside the tree about to go, so its id must not
                    // be used afterwards.
                    lastId = 0;
                    code = store.resolve(kRootId, op->path, id, stored, false);
                    // A key that is not there already has the wanted state, so importing the same
                    // deletion twice succeeds.
                    if (code == ERROR_SUCCESS)
                        code = store.deleteTree(t, id, false);
                    else if (code == ERROR_FILE_NOT_FOUND)
                        code = ERROR_SUCCESS;
                    break;
                case Op::SetValue:
                case Op::DeleteValue:
                    // parse puts a CreateKey before the values of a section, so the key is
                    // normally remembered already; any other order is looked up here.
                    if (lastId == 0 || lastPath != op->path) {
                        code = store.resolve(kRootId, op->path, lastId, stored, false);
                        lastPath = op->path;
                        if (code != ERROR_SUCCESS) break;
                    }
                    if (op->kind == Op::SetValue) {
                        code =
                            store.setValue(t, lastId, op->name, op->type, op->data.data(), uint32_t(op->data.size()));
                    } else {
                        code = store.deleteValue(t, lastId, op->name);
                        // As with keys, deleting a missing value counts as done.
                        if (code == ERROR_FILE_NOT_FOUND) code = ERROR_SUCCESS;
                    }
                    break;
            }
            if (code != ERROR_SUCCESS) {
                // Puts the line number in front of the store's own error text and keeps its code.
                return setError(code, "line " + std::to_string(op->line) + ": " + lastErrorText());
            }
        }
        return ERROR_SUCCESS;
    });
}

// ----- export

void appendHex(std::string& out, size_t lineStart, const std::vector<uint8_t>& data) {
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
        if (i + 1 < data.size()) {
            out.push_back(',');
            // Breaks only after a comma with more bytes to come, so the last line has no
            // backslash. After "@=hex:" (6 characters) each byte adds 3: 24 bytes reach 78, the
            // first length above 76, and the line is continued there.
            if (out.size() - lineStart > 76) {
                out += "\\\n  ";
                // Counts the two spaces of indentation as part of the new line.
                lineStart = out.size() - 2;
            }
        }
    }
}

// The reverse of what readQuoted undoes: C:\a comes out as C:\\a.
std::string escapeQuoted(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The text of a REG_SZ value when it survives the quoted form.
bool quotableString(const std::vector<uint8_t>& data, std::string& out) {
    // The quoted form stands for text plus one final NUL, so data without exactly that shape would
    // change on the way back. False makes writeValue use hex, which keeps the bytes as they are.
    if (data.size() < 2 || data.size() % 2) return false;
    std::u16string w;
    (void)platform::bytes::ByteReader(data).units(data.size() / 2, w);
    if (w.back() != 0) return false;
    w.pop_back();
    // A line break would split the line parse reads, and an inner NUL is kept out of the text as
    // well.
    for (char16_t c : w)
        if (c == 0 || c == u'\r' || c == u'\n') return false;
    return text::toUtf8(w, out, text::report);
}

// Picks the readable form only where import restores the same type and bytes, and hex otherwise.
// On an error out may already hold part of the text, so the caller has to discard it.
uint32_t writeValue(std::string& out, const std::u16string& name, uint32_t type, const std::vector<uint8_t>& data,
                    const std::string& keyText) {
    const size_t lineStart = out.size();
    if (name.empty()) {
        out += "@=";
    } else {
        std::string n;
        // The explicit length 3 makes the NUL part of the searched set. Names have no hex form to
        // fall back on, so one that cannot be written fails the export.
        if (!text::toUtf8(name, n, text::report) || n.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return setError(ERROR_INVALID_DATA, "cannot export the value name \"" +
                                                    text::toUtf8(name, text::substitute) + "\" of [" + keyText +
                                                    "]: it is not valid text for a .reg file");
        out += "\"" + escapeQuoted(n) + "\"=";
    }
    std::string s;
    char buf[32];
    if (type == REG_SZ && quotableString(data, s)) {
        out += "\"" + escapeQuoted(s) + "\"";
    } else if (type == REG_DWORD && data.size() == 4) {
        const uint32_t v = platform::bytes::ByteReader(data).u32();
        std::snprintf(buf, sizeof buf, "dword:%08x", v);
        out += buf;
    } else {
        if (type == REG_BINARY) {
            out += "hex:";
        } else {
            // The type is printed in hex, as parse reads it.
            std::snprintf(buf, sizeof buf, "hex(%x):", type);
            out += buf;
        }
        appendHex(out, lineStart, data);
    }
    out += "\n";
    return ERROR_SUCCESS;
}

}  // namespace

// Parses everything before a store is written, so a syntax error anywhere changes nothing. The
// operations are then split by store and keep their file order within each.
uint32_t importRegText(std::string_view raw) {
    std::string textUtf8;
    if (!decodeText(raw, textUtf8)) return setError(ERROR_INVALID_DATA, "the text is not valid UTF-16LE");
    std::vector<Op> ops;
    uint32_t code = parse(textUtf8, ops);
    if (code != ERROR_SUCCESS) return code;
    // One transaction per database, in the order the databases first appear.
    std::vector<std::pair<std::shared_ptr<Store>, std::vector<const Op*>>> groups;
    // The groups hold pointers into ops, so ops must not grow or move from here on.
    for (const Op& op : ops) {
        std::shared_ptr<Store> store = detail::storeFor(op.root);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == store; });
        if (it == groups.end()) {
            groups.emplace_back(store, std::vector<const Op*>{});
            it = groups.end() - 1;
        }
        it->second.push_back(&op);
    }
    for (auto& [store, list] : groups) {
        detail::Store::Lock lock(*store);
        code = applyOps(*store, list);
        // Ends the import at the first failing store; groups handled before it have already been
        // written.
        if (code != ERROR_SUCCESS) return code;
    }
    return ERROR_SUCCESS;
}

// Writes the key and all below it as UTF-8 without a byte order mark. out is set only on success,
// so a caller never sees half an export.
uint32_t exportRegText(Root root, std::u16string_view subKey, std::string& out) {
    std::shared_ptr<Store> store = detail::storeFor(root);
    detail::Store::Lock lock(*store);
    uint32_t code = store->beginRead();
    if (code != ERROR_SUCCESS) return code;
    int64_t id = 0;
    std::u16string stored;
    code = store->resolve(kRootId, subKey, id, stored);
    if (code != ERROR_SUCCESS) return code;
    std::string result = std::string(kHeader) + "\n\n";
    code = store->snapshot([&]() -> uint32_t {
        const std::string rootText = text::toUtf8(rootName(root), text::substitute);
        // Depth first, in enumeration order, without recursion.
        std::vector<std::pair<int64_t, std::u16string>> stack{{id, stored}};
        std::vector<std::pair<int64_t, std::u16string>> subKeys;
        std::vector<std::tuple<std::u16string, uint32_t, std::vector<uint8_t>>> values;
        // Sub-keys are pushed in reverse because the last one pushed is taken first: with A and B,
        // A and everything below it are written before B.
        while (!stack.empty()) {
            // Moves the entry into local variables before pop_back destroys it.
            auto [key, path] = std::move(stack.back());
            stack.pop_back();
            const uint32_t c = store->listKey(key, subKeys, values);
            if (c != ERROR_SUCCESS) return c;
            std::string keyText;
            if (!text::toUtf8(path, keyText, text::report) ||
                keyText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                return setError(ERROR_INVALID_DATA, "cannot export the key \"" + text::toUtf8(path, text::substitute) +
                                                        "\": its name is not valid text");
            // The root name comes first, so a key whose own name starts with '-' cannot be read
            // back as a deletion.
            keyText = path.empty() ? rootText : rootText + "\\" + keyText;
            result += "[" + keyText + "]\n";
            for (const auto& [name, type, data] : values) {
                const uint32_t w = writeValue(result, name, type, data, keyText);
                if (w != ERROR_SUCCESS) return w;
            }
            result += "\n";
            for (auto it = subKeys.rbegin(); it != subKeys.rend(); ++it)
                stack.emplace_back(it->first, path.empty() ? it->second : path + u"\\" + it->second);
        }
        return ERROR_SUCCESS;
    });
    if (code == ERROR_SUCCESS) out = std::move(result);
    return code;
}

}  // namespace platform::registry
