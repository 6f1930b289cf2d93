/*
 * Sets up the scene in which client::installPrinter runs against a scripted server and a live
 * spooler. SetUp publishes a good queue; a test then calls startService, which writes the running
 * server's port into the configuration, and only then install, which dereferences service_.
 * Between installs, script changes single fields of the server's answer and resetScript restores
 * them all. What came of it is read from the server's recorded requests and the event log.
 */
#pragma once
// A workstation for queue installation tests: a fresh root, spoolerd with
// the product's port monitor, a fake print server publishing one queue
// whose driver comes in a small cabinet package, and the service object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/cabinet/Cabinet.h"
#include "platform/eventlog/EventLog.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"
#include "platform/text/Text.h"
#include "testing/service/ServiceTestSupport.h"
#include "service/core/install/QueueInstall.h"
#include "service/queues/printers/PrinterUtils.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/spooler/SpoolerFixture.h"
#include "testing/Files.h"

using quorvel::testing::writeFile;

namespace install_test {

namespace fs = std::filesystem;

inline constexpr char16_t kQueue[] = u"7d1f0a52-1111-4a2b-9c3d-00000000c001";
inline constexpr char16_t kPrinter[] = u"Office Printer";
// Has to equal the model line in makerInf, because the server's data asks for this model and the
// package must offer it.
inline constexpr char16_t kModel[] = u"Maker Office 1";
inline constexpr char kPackage[] = "maker-pkg";

// Plain ASCII, as utf16le widens it byte by byte. The file names must match those SetUp packs into
// the cabinet. Keep the text of the model line: makerInfOffering searches for it literally, and
// std::string::replace throws when the search finds nothing.
inline std::string makerInf() {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Printer\r\n"
           "ClassGUID={4D36E979-E325-11CE-BFC1-08002BE10318}\r\nProvider=%Maker%\r\n"
           "DriverVer=01/01/2020,1.0.0.0\r\n\r\n[Manufacturer]\r\n%Maker%=Maker,NTamd64\r\n\r\n"
           "[Maker.NTamd64]\r\n\"Maker Office 1\" = MAKER_OFFICE\r\n\r\n"
           "[MAKER_OFFICE]\r\nCopyFiles = MAKER_FILES\r\nDataSection = MAKER_DATA\r\nDataFile = maker.gpd\r\n\r\n"
           "[MAKER_FILES]\r\nmakerdrv.dll\r\nmaker.gpd\r\n\r\n"
           "[MAKER_DATA]\r\nDriverFile = makerdrv.dll\r\nConfigFile = makerdrv.dll\r\nDefaultDataType = RAW\r\n\r\n"
           "[DestinationDirs]\r\nDefaultDestDir = 66000\r\n\r\n[SourceDisksNames.amd64]\r\n1 = "
           "%Disk%\r\n\r\n[SourceDisksNames]\r\n1 = %Disk%\r\n\r\n"
           "[SourceDisksFiles]\r\nmakerdrv.dll = 1\r\nmaker.gpd = 1\r\n\r\n[Strings]\r\nMaker=\"Maker "
           "Inc\"\r\nDisk=\"Maker disk\"\r\n";
}

// Puts the byte order mark first and a zero byte after each character, so "[V" becomes FF FE 5B 00
// 56 00. Right for ASCII only, since multi-byte characters are not decoded.
inline std::string utf16le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

inline std::u16string u16(const std::string& s) { return platform::text::toUtf16(s, platform::text::substitute); }
inline std::string u8(const std::u16string& s) { return platform::text::toUtf8(s, platform::text::substitute); }

inline bool eventLogHas(const std::string& text) {
    for (const auto& r : platform::eventlog::readEventLog())
        if (u8(r.text()).find(text) != std::string::npos) return true;
    return false;
}

// Returns copies in the server's order, so back() is the latest request and the result outlives a
// later clearRequests.
inline std::vector<quorvel::testing::RecordedRequest> requestsOf(const quorvel::testing::FakePrintServer& server,
                                                                   uint16_t command) {
    std::vector<quorvel::testing::RecordedRequest> out;
    for (auto& r : server.requests())
        if (r.command == command) out.push_back(r);
    return out;
}

// Command 9 is sent on a connection of its own after the installation
// returned: wait for it.
inline std::optional<int64_t> reportedStatus(const quorvel::testing::FakePrintServer& server) {
    // The report follows the conversation of command 8, whose record is
    // complete when its connection closed: once that is in, a short wait.
    int grace = 10;
    // Two limits: 200 rounds of at most 50 ms, about ten seconds, while no command 8 is recorded;
    // once one is, grace falls from 10 to 0 and about half a second is left. A test expecting no
    // report waits that long and gets nullopt.
    for (int i = 0; i < 200 && grace > 0; ++i) {
        auto reports = requestsOf(server, 9);
        // The latest report counts, so a test that installs again clears the requests first.
        if (!reports.empty()) return reports.back().number("value");
        if (!requestsOf(server, 8).empty()) --grace;
        server.waitForRequests(server.requests().size() + 1, std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

class Workstation : public ::testing::Test {
protected:
    // A failed ASSERT returns from here at once and the test body is skipped, but TearDown still
    // runs, possibly with service_ null. A derived SetUp has to check HasFatalFailure before going
    // on.
    void SetUp() override {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        ASSERT_TRUE(spooler_.running()) << spooler_.log();
        ASSERT_EQ(quorvel::testing::addTestMonitor(u"Quorvel", u"Quorvel"), 0u);
        ASSERT_TRUE(server_.start());
        // Two tries 10 ms apart keep the test with a stopped spooler short.
        timings_->install.spoolerTries = 2;
        timings_->install.spoolerRetry = std::chrono::milliseconds(10);
        // The driver package: the INF and its file in a cabinet.
        const fs::path src = root_.path() / "package-source";
        writeFile(src / "maker.inf", utf16le(makerInf()));
        writeFile(src / "makerdrv.dll", "maker driver");
        writeFile(src / "maker.gpd", "maker data");
        cabinet_ = fs::path(server_.fileFolder()) / "maker.cab";
        ASSERT_EQ(platform::cabinet::createCabinet(cabinet_, {{src / "maker.inf", "maker.inf", 0, 0},
                                                              {src / "makerdrv.dll", "makerdrv.dll", 0, 0},
                                                              {src / "maker.gpd", "maker.gpd", 0, 0}}),
                  0u);
        // Comes last because the script hands out the path in cabinet_.
        resetScript();
    }
    // The server's queue as SetUp publishes it.
    void resetScript() {
        server_.configure([&](quorvel::testing::FakeServerScript& s) {
            auto& i = s.installation;
            i.answer = 1;
            i.info = {};
            // Differs from the configured defaultServer on purpose: it is ignored normally, but
            // refused with 17 once multipleServersDetected is set.
            i.info.text7 = "server-as-sent";
            i.info.wide1 = kPrinter;
            i.info.wide2 = u"Floor 2";
            // wide2 becomes the printer's location, wide3 its comment.
            i.info.wide3 = u"Near the lifts";
            i.info.text4 = u8(kQueue);
            i.info.wide5 = kModel;
            i.info.text6 = "report-1";
            i.info.text8 = "10.1.2.3";
            i.info.number10 = 9100;
            i.info.wide12 = u"public";
            i.info.number13 = 1;
            // Emptying the whole struct also clears fields not set here: value11 = 3 from one
            // failure case would otherwise spoil the next.
            i.driver = {};
            i.driver.text1 = kPackage;
            i.driver.text4 = "config-1";
            i.driver.value7 = client::kMethodPackageManual;
            i.driverFile = cabinet_.string();
        });
    }
    void TearDown() override {
        // The flag is static and outlives the test; left true, it would make later installs fail
        // on the server's name.
        client::CregistryClient::multipleServersDetected = false;
        service_.reset();
        // Ports may still be in deletion after an install returned, so the wait comes while the
        // spooler daemon, a member, is still there.
        waitForPortDeletions(std::chrono::seconds(60));
        server_.stop();
    }
    // Writes the service configuration (with `settings` as extra DWORD
    // values under SOFTWARE\Quorvel) and makes the service object.
    void startService(const std::vector<std::pair<std::u16string, uint32_t>>& settings = {}) {
        client::testing::ServiceTestConfig c;
        c.serverPort = server_.port();
        client::testing::writeServiceConfig(c);
        const auto product = client::keys::kProduct;
        regWriteString(HKEY_LOCAL_MACHINE, product, u"DriverDirectory", u"C:\\Quorvel\\drivers");
        regWriteString(HKEY_LOCAL_MACHINE, product, u"TempDir", u"C:\\Quorvel\\temp");
        // The same folders as the two registry values above: drives/c under the root stands for
        // C:.
        fs::create_directories(root_.path() / "drives/c/Quorvel/drivers");
        fs::create_directories(root_.path() / "drives/c/Quorvel/temp");
        for (const auto& [name, value] : settings) regWriteDword(HKEY_LOCAL_MACHINE, product, name, value);
        service_ = client::testing::makeTestService(parts_, c, false);
    }
    void script(const std::function<void(quorvel::testing::FakeServerScript&)>& change) { server_.configure(change); }
    uint32_t install(bool update = false) {
        // installPrinter writes to both names; they are dropped here, so a test that checks them
        // makes the call itself.
        std::u16string queue = kQueue, printer;
        return client::installPrinter(*service_, queue, printer, update, u"");
    }

    client::testing::ScopedServiceTimings timings_;
    quorvel::testing::TempRoot root_;
    quorvel::testing::SpoolerDaemon spooler_;
    quorvel::testing::FakePrintServer server_;
    fs::path cabinet_;
    client::ServiceParts parts_;  // what startService makes the service with
    client::testing::TestService service_;
};

}  // namespace install_test
