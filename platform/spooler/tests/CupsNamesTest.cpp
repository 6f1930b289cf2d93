#include <gtest/gtest.h>

#include "platform/spooler/cups/CupsNames.h"

namespace {

using namespace platform::spooler::cups;

TEST(CupsNames, PrinterNamesBecomeDeviceUrisAndBack) {
    const char* names[] = {"Follow Me", "Étage 3 / Süd", "a%b?c#d\"e'f\\g", "x", "\xe6\x89\x93\xe5\x8d\xb0"};
    for (const char* n : names) {
        const std::string uri = deviceUri(n);
        EXPECT_EQ(uri.find_first_of(" /?#%\"'\\", 9), uri.find('%', 9)) << uri;  // only escapes after "quorvel:/"
        EXPECT_EQ(printerOfUri(uri), std::optional<std::string>(n)) << uri;
    }
    EXPECT_EQ(deviceUri("Follow Me"), "quorvel:/Follow%20Me");
    EXPECT_EQ(printerOfUri("quorvel://Follow%20Me"), std::optional<std::string>("Follow Me"));
}

TEST(CupsNames, UrisThatNameNoPrinterAreRefused) {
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
    EXPECT_EQ(queueName(longName), std::string(126, 'x'));
    EXPECT_EQ(queueName(std::string(300, 'y')).size(), 127u);
}

}  // namespace
