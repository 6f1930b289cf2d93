/*
 * Checks the text conversions between printer names, device URIs, CUPS queue names and spooler job
 * parameters. URIs must convert back to the exact name, while queue names replace or cut
 * characters. Parsers get malformed input too and must return an empty optional.
 */
#include <gtest/gtest.h>

#include "platform/spooler/cups/CupsNames.h"
#include "platform/text/Text.h"

namespace {

using namespace platform::spooler::cups;

TEST(CupsNames, PrinterNamesBecomeDeviceUrisAndBack) {
    const char* names[] = {"Follow Me", "Étage 3 / Süd", "a%b?c#d\"e'f\\g", "x", "\xe6\x89\x93\xe5\x8d\xb0"};
    for (const char* n : names) {
        const std::string uri = deviceUri(n);
        // Index 9 is the first character after the prefix. Both searches agree when no other
        // listed character precedes the first '%'; for "x" both give npos.
        EXPECT_EQ(uri.find_first_of(" /?#%\"'\\", 9), uri.find('%', 9)) << uri;  // only escapes after "quorvel:/"
        EXPECT_EQ(printerOfUri(uri), std::optional<std::string>(n)) << uri;
    }
    EXPECT_EQ(deviceUri("Follow Me"), "quorvel:/Follow%20Me");
    // The two-slash form is read as well, though deviceUri writes one slash.
    EXPECT_EQ(printerOfUri("quorvel://Follow%20Me"), std::optional<std::string>("Follow Me"));
}

TEST(CupsNames, UrisThatNameNoPrinterAreRefused) {
    // Covers an empty name, cut or non-hex escapes, another scheme, a control character, and bytes
    // that are invalid UTF-8, such as the overlong %C0%AF and the surrogate %ED%A0%80.
    const char* bad[] = {"quorvel:/", "quorvel:/%", "quorvel:/%4", "quorvel:/%ZZ", "socket://host:9100",
                         "quorvel:/a%0Ab", "quorvel:/%FF%FE", "quorvel:/%C0%AF", "quorvel:/%ED%A0%80"};
    for (const char* uri : bad) EXPECT_FALSE(printerOfUri(uri).has_value()) << uri;
}

TEST(CupsNames, QueueNamesHoldOnlyWhatCupsTakes) {
    EXPECT_EQ(queueName("Follow Me"), "Follow_Me");
    EXPECT_EQ(queueName("a/b\\c?d'e\"f#g\th\x7f"), "a_b_c_d_e_f_g_h_");
    EXPECT_EQ(queueName("Étage"), "Étage");
    // At most 127 bytes, cut at a character's end.
    const std::string longName = std::string(126, 'x') + "é";
    // "é" takes two bytes, making 128; cutting at 127 would split it, so it goes whole and 126
    // remain.
    EXPECT_EQ(queueName(longName), std::string(126, 'x'));
    EXPECT_EQ(queueName(std::string(300, 'y')).size(), 127u);
}

// The backend names the CUPS job in the spooler job's parameters; only that
// word, whole and in range, names one.
TEST(CupsNames, TheJobParametersNameTheCupsJob) {
    EXPECT_EQ(jobParameters(41), u"cups-job-id=41");
    EXPECT_EQ(cupsJobOf(jobParameters(4294967295u)), std::optional<uint32_t>(4294967295u));
    // 4294967296 is one past the uint32_t maximum and must not wrap to 0.
    const struct {
        std::u16string_view parameters;
        std::optional<uint32_t> job;
    } cases[] = {
        {u"cups-job-id=7", 7},
        {u"copies=2 cups-job-id=12 x=y", 12},
        {u"", std::nullopt},
        {u"cups-job-id=", std::nullopt},
        {u"cups-job-id=0", std::nullopt},
        {u"cups-job-id=4294967296", std::nullopt},
        {u"cups-job-id=12a", std::nullopt},
        {u"my-cups-job-id=12", std::nullopt},
        {u"cups-job-id=-3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cupsJobOf(c.parameters), c.job) << platform::text::toUtf8(c.parameters, platform::text::substitute);
}

}  // namespace
