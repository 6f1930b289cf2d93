// Windows command-line splitting and quoting.
#include "platform/process/Process.h"
#include "platform/text/Text.h"

namespace platform::process {

namespace {

// Only space and tab separate arguments; a line break stays part of one.
bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

// Argument 0 has its own simpler rules, without escapes; the later arguments go through the loop
// that handles backslashes and quotes. A line that starts with a blank gives an empty argument 0.
std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> args;
    if (line.empty()) {
        args.push_back(text::toUtf16(ownExecutablePath().string(), text::substitute));
        return args;
    }

    size_t i = 0;
    const size_t n = line.size();

    // Argument 0: quoted up to the next quote, else up to the first blank.
    std::u16string first;
    // Backslashes are plain characters here, so a program folder may end in one before the quote.
    // Text right after the closing quote starts the next argument: "p"x y gives p, x and y.
    if (line[0] == u'"') {
        i = 1;
        while (i < n && line[i] != u'"') first.push_back(line[i++]);
        if (i < n) ++i;  // the closing quote
    } else {
        while (i < n && !isBlank(line[i])) first.push_back(line[i++]);
    }
    args.push_back(std::move(first));

    while (i < n && isBlank(line[i])) ++i;

    while (i < n) {
        std::u16string arg;
        // Quotes may open and close in the middle of an argument, so a"b c"d is the one argument
        // ab cd, and "" alone is an empty one.
        bool quoted = false;
        while (i < n) {
            const char16_t c = line[i];
            if (isBlank(c) && !quoted) break;
            if (c == u'\\') {
                size_t count = 0;
                while (i < n && line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    arg.append(count / 2, u'\\');
                    if (count % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                    // An even run leaves the quote to the quote rule below.
                } else {
                    // Without a quote after them backslashes are literal, so C:\dir needs no
                    // doubling.
                    arg.append(count, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // A doubled quote inside a quoted part gives one literal quote and also ends that
                // part: "a""b c" splits into a"b and c.
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    quoted = false;
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        args.push_back(std::move(arg));
        while (i < n && isBlank(line[i])) ++i;
    }
    return args;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> out;
    for (const auto& a : splitCommandLine(text::toUtf16(line, text::substitute)))
        out.push_back(text::toUtf8(a, text::substitute));
    return out;
}

std::u16string quoteArgument(std::u16string_view arg) {
    const bool needsQuotes =
        arg.empty() || arg.find_first_of(u" \t\"") != std::u16string_view::npos;
    if (!needsQuotes) return std::u16string(arg);

    std::u16string out(1, u'"');
    // Backslashes are held back until the next character shows whether they must be doubled.
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Backslashes before a quote are doubled, and the quote escaped.
            out.append(backslashes * 2 + 1, u'\\');
            out.push_back(u'"');
        } else {
            out.append(backslashes, u'\\');
            out.push_back(c);
        }
        backslashes = 0;
    }
    // Backslashes before the closing quote are doubled.
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

std::optional<std::u16string> buildCommandLine(const std::vector<std::u16string>& argv) {
    if (argv.empty()) return std::nullopt;
    const std::u16string& program = argv[0];
    // Argument 0 knows no escape, so a quote in it could not be read back by splitCommandLine.
    if (program.find(u'"') != std::u16string::npos) return std::nullopt;
    std::u16string line;
    if (program.empty() || program.find_first_of(u" \t") != std::u16string::npos) {
        line = u"\"" + program + u"\"";
    } else {
        line = program;
    }
    for (size_t i = 1; i < argv.size(); ++i) {
        line.push_back(u' ');
        line += quoteArgument(argv[i]);
    }
    return line;
}

std::optional<std::string> buildCommandLine(const std::vector<std::string>& argv) {
    std::vector<std::u16string> wide;
    wide.reserve(argv.size());
    for (const auto& a : argv) wide.push_back(text::toUtf16(a, text::substitute));
    auto line = buildCommandLine(wide);
    if (!line) return std::nullopt;
    return text::toUtf8(*line, text::substitute);
}

}  // namespace platform::process
