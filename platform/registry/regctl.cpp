// regctl: reads and writes the registry store from the command line.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/Version.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/registry/TypeName.h"
#include "platform/text/Text.h"

using namespace platform::registry;
using namespace platform::win;
namespace text = platform::text;

namespace {

// Turns one command line into one registry operation and an exit status. main strips the options,
// picks a row of its command table, checks the argument count, the key and the system root, and
// hands an Args to that row's function. That function opens, creates or walks keys through the
// Registry API, while the helpers between here and there convert words to stored bytes and back.
// Failures end in usage() or refused(), whose results become the exit status. The user chosen by
// --user is thread state, so it has to be set before a command opens HKCU.
const char* kUsage =
    R"(Usage: regctl [--root DIR] [--user UID] COMMAND ARGS...

Commands:
  get KEY [NAME]               print one value; without NAME every value of
                               the key, one a line: NAME<TAB>TYPE<TAB>DATA
  set KEY NAME TYPE VALUE...   store a value, creating the key when missing
  delete KEY [NAME]            delete one value, or the key and everything
                               below it
  list KEY                     print the names of the sub-keys, one a line
  import FILE                  apply a .reg file (UTF-8 or UTF-16LE with BOM;
                               "-" reads standard input)
  export KEY [FILE]            write the key and everything below it as .reg
                               text (UTF-8) to FILE or standard output

KEY starts with its root: HKLM\... or HKEY_LOCAL_MACHINE\..., HKCU\... or
HKEY_CURRENT_USER\... (the calling user, or --user UID), HKU\<uid>\....
NAME "" is the key's default value.

TYPE and VALUE:
  REG_SZ, REG_EXPAND_SZ   text, stored as UTF-16 with its terminator
  REG_DWORD, REG_QWORD    a number, decimal or 0x... hexadecimal
  REG_BINARY, REG_NONE    hex bytes: 01ff20, "01 ff 20" or 01,ff,20
  REG_MULTI_SZ            each VALUE argument is one string; the two
                          characters \0 inside an argument also separate
                          strings ("a\0b" is "a" and "b")

Output of get: strings as text, numbers in decimal, REG_MULTI_SZ one string a
line, anything else as hex bytes.

Options:
  --root DIR   the system root (default: $QUORVEL_ROOT, else /var/lib/quorvel)
  --user UID   the user whose hive HKCU means
  --help       this text
  --version    the program's version
  --           what follows is no option, even when it begins with "--"
               (a value such as "--x": regctl set KEY NAME REG_SZ -- --x)

Only set and import make a system root that is not there yet.

Exit status: 0 done, 1 the registry refused (the message names the Windows
error code) or there is no system root, 2 wrong usage (an unknown option, a
command with too few or too many arguments).
)";

// Returns the exit status for wrong usage, so callers write "return usage(...)" and stop there.
int usage(const std::string& error) {
    std::cerr << "regctl: " << error << "\nTry 'regctl --help'.\n";
    return 2;
}

// Reports a registry error code and returns exit status 1. The detail is the thread's last-error
// text, fetched before anything else here runs; when it is empty the message has only the
// described code.
int refused(const std::string& what, uint32_t code) {
    std::string detail = lastErrorText();
    std::cerr << "regctl: " << what << ": ";
    if (!detail.empty()) std::cerr << detail << " ";
    std::cerr << "(" << describeError(code) << ")\n";
    return 1;
}

// Matches without regard to case, so "reg_sz" works. Only these seven names are accepted: the
// number that typeName() prints for another type, such as "0x2a", cannot be given to set.
bool parseType(const std::string& s, uint32_t& type) {
    static const std::pair<const char*, uint32_t> names[] = {
        {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
        {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},   {"REG_QWORD", REG_QWORD},
        {"REG_NONE", REG_NONE},
    };
    for (const auto& [name, t] : names) {
        if (text::equalsIgnoreCase(text::toUtf16(s, text::substitute), text::toUtf16(name, text::substitute))) {
            type = t;
            return true;
        }
    }
    return false;
}

// Halving the size rounds down, so an odd last byte is left out: 5 bytes give 2 units. The count
// therefore never asks for more than the data holds, which is why the reader's result can be
// ignored.
std::u16string unitsOf(const std::vector<uint8_t>& data) {
    std::u16string w;
    (void)platform::bytes::ByteReader(data).units(data.size() / 2, w);
    return w;
}

// Appends to what is there and closes the text with a zero unit, so "ab" adds 6 bytes. Repeated
// calls on the same vector build the body of a REG_MULTI_SZ.
void appendUnits(std::vector<uint8_t>& out, std::u16string_view w) {
    platform::bytes::ByteWriter(out).units(w).u16(0);
}

// Two lower-case digits a byte without separators, a form that parseHex() reads back.
std::string hexOf(const std::vector<uint8_t>& data) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : data) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// A DWORD or QWORD value's number.
uint64_t littleEndian(const std::vector<uint8_t>& data) {
    // The caller must have checked that the size is 4 or 8; any size but 8 is read as a 32-bit
    // number.
    platform::bytes::ByteReader r(data);
    return data.size() == 8 ? r.u64() : r.u32();
}

// The value as text; multi-strings joined by `sep`.
std::string format(uint32_t type, const std::vector<uint8_t>& data, const std::string& sep) {
    // Data whose size does not fit its type leaves the switch by break and is printed as hex: a
    // REG_DWORD of 3 bytes comes out as 6 digits.
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string w = unitsOf(data);
            // Stored text need not end in a terminator: without one the whole text is kept,
            // otherwise it is cut at the first NUL, which also hides whatever follows it.
            const size_t nul = w.find(u'\0');
            if (nul != std::u16string::npos) w.resize(nul);
            return text::toUtf8(w, text::substitute);
        }
        case REG_DWORD:
            if (data.size() == 4) return std::to_string(littleEndian(data));
            break;
        case REG_QWORD:
            if (data.size() == 8) return std::to_string(littleEndian(data));
            break;
        case REG_MULTI_SZ: {
            const std::u16string w = unitsOf(data);
            std::string out;
            size_t pos = 0;
            bool first = true;
            while (pos < w.size()) {
                // The units a 0 b 0 0 give "a" (pos 0, nul 1), then "b" (pos 2, nul 3), and stop
                // at pos 4, where nul equals pos. When the last string has no terminator, find()
                // returns npos and min() makes the end of the data its end; pos then passes the
                // size and the loop ends.
                const size_t nul = std::min(w.find(u'\0', pos), w.size());
                if (nul == pos) break;  // the closing empty string
                if (!first) out += sep;
                out += text::toUtf8(w.substr(pos, nul - pos), text::substitute);
                first = false;
                pos = nul + 1;
            }
            return out;
        }
        default: break;
    }
    return hexOf(data);
}

// The whole word must be a number no larger than max. from_chars takes no sign for an unsigned
// type and no leading space, and reports overflow, so "-1", " 5" and "12k" all fail. A bare "0x"
// is too short for the prefix test and fails as decimal at the "x". On failure out may already
// have been changed.
bool parseNumber(const std::string& s, uint64_t max, uint64_t& out) {
    const char* b = s.data();
    const char* e = s.data() + s.size();
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        b += 2;
        base = 16;
    }
    const auto [end, ec] = std::from_chars(b, e, out, base);
    return b != e && ec == std::errc() && end == e && out <= max;
}

// Separators are dropped before the digits are paired, so "0 1f f" means 01 ff. An odd number of
// digits is refused, and so is a "0x" prefix, because of its "x". An empty word succeeds with no
// bytes, which lets set store an empty value.
bool parseHex(const std::string& s, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : s) {
        if (c == ' ' || c == ',' || c == ':' || c == '\t') continue;
        // The cast keeps bytes above 0x7f from reaching isxdigit() as negative numbers, which is
        // undefined. Since only hex digits get past this test, stoi() below cannot throw.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits.push_back(c);
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// Words from the command line are converted with text::report, which makes bad UTF-8 an error; a
// substituted character could name a different key. Printing uses text::substitute instead, so
// that a stored name is still shown.
bool parseKey(const std::string& arg, Root& root, std::u16string& subKey) {
    std::u16string w;
    return text::toUtf16(arg, w, text::report) && parseRootedPath(w, root, subKey);
}

// A command line: the arguments after the options; root and sub from a[1]
// for the commands that take a KEY.
struct Args {
    // a[0] is the command itself and a[1] its KEY or FILE, so a size of 3 means that the optional
    // last argument was given, even when it is "".
    std::vector<std::string> a;
    Root root;
    std::u16string sub;
};

int cmdGet(const Args& args) {
    const auto& a = args.a;
    Key key;
    uint32_t code = openKey(args.root, args.sub, KEY_READ, key);
    if (code != ERROR_SUCCESS) return refused("cannot open " + a[1], code);
    if (a.size() == 3) {
        std::u16string name;
        if (!text::toUtf16(a[2], name, text::report)) return usage("NAME is not valid UTF-8");
        uint32_t type = 0;
        std::vector<uint8_t> data;
        code = key.getValue(name, &type, data);
        if (code != ERROR_SUCCESS) return refused("cannot read " + a[1] + " \"" + a[2] + "\"", code);
        std::cout << format(type, data, "\n") << "\n";
        return 0;
    }
    // Values are asked for by index from 0 until ERROR_NO_MORE_ITEMS, the normal end; any other
    // code is a failure, though the lines before it are already printed.
    for (uint32_t i = 0;; ++i) {
        std::u16string name;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        code = key.enumValue(i, name, &type, &data);
        if (code == ERROR_NO_MORE_ITEMS) break;
        if (code != ERROR_SUCCESS) return refused("cannot list the values of " + a[1], code);
        // Strings of a REG_MULTI_SZ are joined by the two characters \0 here, not by a newline as
        // for a single value, so that they share one line. It is the same separator that set
        // splits at.
        std::cout << (name.empty() ? std::string("(default)") : text::toUtf8(name, text::substitute)) << "\t"
                  << typeName(type) << "\t" << format(type, data, "\\0") << "\n";
    }
    return 0;
}

int cmdSet(const Args& args) {
    const auto& a = args.a;
    std::u16string name;
    if (!text::toUtf16(a[2], name, text::report)) return usage("NAME is not valid UTF-8");
    uint32_t type = 0;
    if (!parseType(a[3], type)) return usage("unknown TYPE " + a[3]);
    // Five words are the command, KEY, NAME, TYPE and one VALUE. The table in main sets no upper
    // limit for set, so extra values are refused here.
    if (type != REG_MULTI_SZ && a.size() != 5) return usage("only REG_MULTI_SZ takes several VALUE arguments");
    std::vector<uint8_t> data;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string w;
            if (!text::toUtf16(a[4], w, text::report)) return usage("VALUE is not valid UTF-8");
            appendUnits(data, w);
            break;
        }
        case REG_DWORD:
        case REG_QWORD: {
            uint64_t v = 0;
            const bool dword = type == REG_DWORD;
            // The limit depends on the type: 4294967296 is refused for a REG_DWORD and accepted
            // for a REG_QWORD.
            if (!parseNumber(a[4], dword ? 0xFFFFFFFFull : ~0ull, v))
                return usage("VALUE must be a " + std::string(dword ? "32" : "64") + "-bit number: " + a[4]);
            if (dword) platform::bytes::ByteWriter(data).u32(uint32_t(v));
            else platform::bytes::ByteWriter(data).u64(v);
            break;
        }
        case REG_MULTI_SZ: {
            for (size_t i = 4; i < a.size(); ++i) {
                std::u16string w;
                if (!text::toUtf16(a[i], w, text::report)) return usage("VALUE is not valid UTF-8");
                size_t pos = 0;
                for (;;) {
                    // The argument a\0b has four characters: sep is 1, so "a" is stored, pos
                    // becomes 3, and the rest, "b", is the last string. There is no escape, so a
                    // backslash followed by the digit 0 always separates.
                    const size_t sep = w.find(u"\\0", pos);
                    appendUnits(data,
                                std::u16string_view(w).substr(pos, sep == std::u16string::npos ? w.npos : sep - pos));
                    if (sep == std::u16string::npos) break;
                    pos = sep + 2;
                }
            }
            // One more zero unit is the empty string that closes the list. For "a" and "b" the
            // data is 4 + 4 + 2 = 10 bytes.
            data.push_back(0);
            data.push_back(0);
            break;
        }
        // parseType() leaves only REG_BINARY and REG_NONE for this case.
        default:
            if (!parseHex(a[4], data)) return usage("VALUE must be hex bytes: " + a[4]);
            break;
    }
    // All arguments are converted before this point, so a usage error never leaves a new key
    // behind. If setValue() then fails, the key just created stays.
    Key key;
    uint32_t code = createKey(args.root, args.sub, KEY_WRITE, key);
    if (code != ERROR_SUCCESS) return refused("cannot create " + a[1], code);
    code = key.setValue(name, type, data.data(), uint32_t(data.size()));
    if (code != ERROR_SUCCESS) return refused("cannot set " + a[1] + " \"" + a[2] + "\"", code);
    return 0;
}

int cmdDelete(const Args& args) {
    const auto& a = args.a;
    if (a.size() == 3) {
        std::u16string name;
        if (!text::toUtf16(a[2], name, text::report)) return usage("NAME is not valid UTF-8");
        Key key;
        // Only the right to set values is asked for. A failed open skips the deletion, and both
        // failures share one message.
        uint32_t code = openKey(args.root, args.sub, KEY_SET_VALUE, key);
        if (code == ERROR_SUCCESS) code = key.deleteValue(name);
        if (code != ERROR_SUCCESS) return refused("cannot delete " + a[1] + " \"" + a[2] + "\"", code);
        return 0;
    }
    bool any = false;
    // A path of nothing but backslashes names the root as much as an empty one does, because empty
    // path elements are skipped. Both are stopped before deleteTree().
    for (char16_t c : args.sub) any = any || c != u'\\';
    if (!any) return usage("refusing to delete a whole root key");
    const uint32_t code = deleteTree(args.root, args.sub);
    if (code != ERROR_SUCCESS) return refused("cannot delete " + a[1], code);
    return 0;
}

int cmdList(const Args& args) {
    const auto& a = args.a;
    Key key;
    uint32_t code = openKey(args.root, args.sub, KEY_READ, key);
    if (code != ERROR_SUCCESS) return refused("cannot open " + a[1], code);
    for (uint32_t i = 0;; ++i) {
        std::u16string name;
        code = key.enumKey(i, name);
        if (code == ERROR_NO_MORE_ITEMS) break;
        if (code != ERROR_SUCCESS) return refused("cannot list " + a[1], code);
        std::cout << text::toUtf8(name, text::substitute) << "\n";
    }
    return 0;
}

int cmdImport(const Args& args) {
    const auto& a = args.a;
    std::string content;
    if (a[1] == "-") {
        // The bytes are passed on unconverted; importRegText() has to see the byte order mark to
        // tell the encodings apart.
        content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(a[1], std::ios::binary);
        if (!in) {
            std::cerr << "regctl: cannot read " << a[1] << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const uint32_t code = importRegText(content);
    if (code != ERROR_SUCCESS) return refused("cannot import " + a[1], code);
    return 0;
}

int cmdExport(const Args& args) {
    const auto& a = args.a;
    std::string out;
    // The whole text is built before the file is opened with trunc, so an export that the registry
    // refuses leaves an existing file as it was.
    const uint32_t code = exportRegText(args.root, args.sub, out);
    if (code != ERROR_SUCCESS) return refused("cannot export " + a[1], code);
    if (a.size() == 3) {
        // An export the user asked for, not kept state.
        std::ofstream f(a[2], std::ios::binary | std::ios::trunc);
        f << out;
        // Closing first writes out what is still buffered, so the one test below covers a failed
        // open, write and close.
        f.close();
        if (!f) {
            std::cerr << "regctl: cannot write " << a[2] << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        return 0;
    }
    std::cout << out;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    // Must come before the loop, which does not know --root and would refuse it as an unknown
    // option.
    if (!platform::paths::takeRootOption(args, &error)) return usage(error);
    // Options are taken from any position up to the first "--", also after the command, as in
    // "list KEY --user 5". What remains in args is the command and its words.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            // The rest are words, even when they begin with "--".
            args.erase(args.begin() + long(i));
            break;
        }
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (args[i] == "--version") {
            std::cout << "regctl " << platform::productVersion() << "\n";
            return 0;
        }
        const bool user = args[i] == "--user" || args[i].rfind("--user=", 0) == 0;
        // Words with a single dash, apart from -h, pass as arguments: "-" has to reach import, and
        // "-5" can be a value.
        if (!user && args[i].size() > 2 && args[i].rfind("--", 0) == 0)
            return usage("unknown option " + args[i].substr(0, args[i].find('=')));
        if (!user) continue;
        std::string value;
        // How many words to remove: two for "--user 5", one for "--user=5".
        size_t n = 1;
        if (args[i] == "--user") {
            if (i + 1 >= args.size()) return usage("--user needs a uid");
            value = args[i + 1];
            n = 2;
        } else {
            value = args[i].substr(7);
        }
        uint64_t uid = 0;
        // The largest accepted uid is one below 0xFFFFFFFF, which as uid_t(-1) stands for no user
        // in system calls.
        if (!parseNumber(value, 0xFFFFFFFEull, uid)) return usage("--user needs a numeric uid");
        setThreadUser(uint32_t(uid));
        args.erase(args.begin() + long(i), args.begin() + long(i + n));
        // The next word has moved into this place, so the index steps back. At 0 it wraps round,
        // which is well defined for size_t, and ++i brings it back to 0.
        --i;
    }
    if (args.empty()) return usage("no command");
    // A new command needs only a row in the table below and a function. Because the counts are
    // checked before run is called, the functions index into their arguments without testing for
    // them.
    struct Command {
        const char* name;
        size_t minArgs, maxArgs;  // after the command
        bool takesKey;
        bool writes;  // may make the root; the others need one
        int (*run)(const Args&);
        const char* synopsis;
    };
    static const Command commands[] = {
        {"get", 1, 2, true, false, cmdGet, "get KEY [NAME]"},
        {"set", 4, size_t(-1), true, true, cmdSet, "set KEY NAME TYPE VALUE..."},
        {"delete", 1, 2, true, false, cmdDelete, "delete KEY [NAME]"},
        {"list", 1, 1, true, false, cmdList, "list KEY"},
        {"import", 1, 1, false, true, cmdImport, "import FILE"},
        {"export", 1, 2, true, false, cmdExport, "export KEY [FILE]"},
    };
    for (const Command& c : commands) {
        if (args[0] != c.name) continue;
        const size_t n = args.size() - 1;
        if (n < c.minArgs || n > c.maxArgs) return usage(std::string("usage: regctl ") + c.synopsis);
        // root and sub start out as zero and empty, and stay so for import, which takes no KEY.
        Args parsed{args, {}, {}};
        if (c.takesKey && !parseKey(args[1], parsed.root, parsed.sub)) return usage("unknown root in " + args[1]);
        std::string why;
        // Tested after the argument checks, so wrong usage exits with 2 even when there is no
        // system root. delete counts as not writing here: without a root there is nothing to
        // delete, and none should be made for it.
        if (!c.writes && !platform::paths::rootExists(&why)) {
            std::cerr << "regctl: " << why << "\n";
            return 1;
        }
        return c.run(parsed);
    }
    return usage("unknown command " + args[0]);
}
