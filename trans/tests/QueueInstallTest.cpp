/*
 * Plays a printer installation between client and fake server, then the smaller queue commands. An
 * installation is one conversation on one connection: install opens it, getPrinterInstallInfo and
 * the driver download read what the server sends, and sendInstallStatus ends it. The steps must
 * run in that order on the same client object, since it holds the connection in sessionConnection.
 * The Installation fixture scripts what the server sends, while announceDriver lets a test play
 * the server by hand to send bad files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "testing/TempRoot.h"
#include "trans/tests/FakeServerFixture.h"

namespace {

using namespace transtest;
using quorvel::testing::FakeServerScript;
using quorvel::testing::RecordedRequest;
using quorvel::testing::ReplyFault;
using trans::CQVLCommClass;

// The return value says whether the exchange worked, and answer says whether the server agreed. A
// refusal therefore gives 0 with answer 0, and callers need to check both.
int install(CQVLCommClass& c, int& answer) {
    return c.sendCommand8(u"", "queue-uuid", 2, 10, 0, 1, 0, 9, u"de-DE", 1, "", 0, 2, 0, answer);
}

// Holds the output arguments of a driver download. fileName is also an input: a name set
// beforehand is kept apart from its extension. blockLength starts at 99 so that a 0 afterwards
// shows it was really written.
struct Driver {
    std::string text1, text4;
    std::u16string fileName;
    std::unique_ptr<uint8_t[]> block;
    uint32_t blockLength = 99;
    uint16_t v7 = 0, v8 = 0, v9 = 0, v10 = 0, v11 = 0, v12 = 0;
    int receive(CQVLCommClass& c, const std::string& folder, bool wantBlock = true) {
        // A null block pointer tells the client that the caller does not want the data block.
        return c.receivePrinterDriver(text1, toUtf16(folder, substitute), fileName, text4, wantBlock ? &block : nullptr,
                                      blockLength, v7, v8, v9, v10, v11, v12);
    }
};

// Server side by hand: accepts the installation and announces a driver file
// under `name`; the test's handler sends what follows.
void announceDriver(CQVLCommClass& s, const std::u16string& name) {
    trans::QueueInstallRequest q;
    // The request has to be read off the connection before the reply goes out. The empty install
    // info then keeps the order the client reads in: reply, info, driver description.
    s.parseCommand8(q);
    s.sendCommand8Reply(1);
    s.sendPrinterInstallInfo({});
    trans::PrinterDriverDescription d;
    d.fileName = name;
    d.fileFollows = 1;
    auto m = trans::newMessage(64);
    // Version 12 matches the version the client sends with this request; another layout would
    // shift the fields it reads.
    trans::writePrinterDriverDescription(*m, d, 12);
    m->finalize();
    s.sessionConnection->storeMessage(m);
    s.sessionConnection->sendMessages({});
}

class Installation : public FakeServerTest {
protected:
    void SetUp() override {
        // The override hides the base version, which starts the server, so it has to be called
        // explicitly.
        FakeServerTest::SetUp();
        driverFile = (root.path() / "drv.inf").string();
        std::ofstream(driverFile) << "[Version]\n";
        // The target folder is kept apart from drv.inf, which sits in the root. Tests can then
        // check that the folder is empty, and a name with ../ would show up one level above it.
        folder = (root.path() / "drivers").string();
        std::filesystem::create_directories(folder);
        script([&](FakeServerScript& s) {
            auto& i = s.installation;
            i.info.wide1 = u"Printer 1";
            i.info.wide2 = u"wide2";
            i.info.wide3 = u"wide3";
            i.info.text4 = "text4";
            i.info.wide5 = u"wide5";
            i.info.text6 = "text6";
            i.info.text7 = "text7";
            i.info.text8 = "text8";
            i.info.text9 = "text9";
            i.info.number10 = 0xFFFFFFFFu;
            // 200 is above 127, so a byte widened with its sign would come out as -56.
            i.info.value11 = 200;
            i.info.wide12 = u"wide12";
            i.info.number13 = 13;
            i.info.number14 = 14;
            i.info.number15 = 15;
            i.info.wide16 = u"wide16";
            i.driver.text1 = "driver text 1";
            i.driver.text4 = "driver text 4";
            i.driver.value7 = 7;
            i.driver.value8 = 8;
            i.driver.value9 = 9;
            i.driver.value10 = 10;
            i.driver.value11 = 11;
            i.driver.value12 = 12;
            i.driverFile = driverFile;
            i.rawBlock = {1, 2, 3, 4, 5};
        });
    }
    quorvel::testing::TempRoot root;
    std::string driverFile;
    std::string folder;
};

TEST_F(Installation, WholeConversationOnOneConnection) {
    CQVLCommClass c = client();
    int answer = -1;
    ASSERT_EQ(install(c, answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(c.installationFlag, 1);

    std::u16string w1, w2, w3, w5, w12, w16;
    std::string t4, t6, t7, t8, t9;
    uint32_t n10 = 0, n13 = 0, n14 = 0, n15 = 0;
    int v11 = 0;
    ASSERT_EQ(c.getPrinterInstallInfo(w1, w2, w3, t4, w5, t6, t7, t8, t9, n10, v11, w12, n13, n14, n15, w16), 0);
    EXPECT_EQ(w1, u"Printer 1");
    EXPECT_EQ(w3, u"wide3");
    EXPECT_EQ(t4, "text4");
    EXPECT_EQ(t6, "text6");
    EXPECT_EQ(t7, "text7");
    EXPECT_EQ(t9, "text9");
    EXPECT_EQ(n10, 0xFFFFFFFFu);
    EXPECT_EQ(v11, 200);  // zero-extended
    EXPECT_EQ(n15, 15u);
    EXPECT_EQ(w16, u"wide16");

    Driver d;
    ASSERT_EQ(d.receive(c, folder), 0);
    EXPECT_EQ(d.text1, "driver text 1");
    EXPECT_EQ(d.text4, "driver text 4");
    EXPECT_EQ(d.v7, 7);
    EXPECT_EQ(d.v8, 8);
    EXPECT_EQ(d.v12, 12);
    EXPECT_EQ(d.fileName, u"drv.inf");
    EXPECT_TRUE(std::filesystem::exists(folder + "/drv.inf"));
    // This has to be an ASSERT: with a shorter or missing block, the next line would read out of
    // bounds.
    ASSERT_EQ(d.blockLength, 5u);
    EXPECT_EQ(d.block[4], 5);

    EXPECT_EQ(c.sendInstallStatus(-3, 2, "done"), 0);
    // A single record holds both the opening fields and the closing status, so it is fetched after
    // the status has been sent.
    auto r = request();
    EXPECT_EQ(r.command, 8);
    EXPECT_EQ(r.version, 12);
    EXPECT_EQ(r.text("queueIdentifier"), "queue-uuid");
    EXPECT_EQ(r.number("value2"), 2);
    EXPECT_EQ(r.number("installStatus"), 2);
    EXPECT_EQ(r.number("installCode"), -3);
    EXPECT_EQ(r.text("installText"), "done");
}

TEST_F(Installation, CallerNameWinsTheExtensionComesFromTheWire) {
    CQVLCommClass c = client();
    int answer = 0;
    ASSERT_EQ(install(c, answer), 0);
    trans::PrinterInstallInfo info;
    ASSERT_EQ(c.getPrinterInstallInfo(info), 0);
    Driver d;
    d.fileName = u"mine.zip";
    // Without a buffer owner the announced block is left unread.
    ASSERT_EQ(d.receive(c, folder, false), 0);
    // The stem comes from the caller's mine.zip and the extension from the announced drv.inf.
    EXPECT_EQ(d.fileName, u"mine.inf");
    EXPECT_TRUE(std::filesystem::exists(folder + "/mine.inf"));
    EXPECT_EQ(d.blockLength, 0u);
}

TEST_F(Installation, NoFileAndNoBlock) {
    script([](FakeServerScript& s) {
        s.installation.driverFile.clear();
        s.installation.rawBlock.clear();
    });
    CQVLCommClass c = client();
    int answer = 0;
    ASSERT_EQ(install(c, answer), 0);
    trans::PrinterInstallInfo info;
    ASSERT_EQ(c.getPrinterInstallInfo(info), 0);
    Driver d;
    ASSERT_EQ(d.receive(c, folder), 0);
    EXPECT_EQ(d.blockLength, 0u);
    // With no file to follow, the caller's name stays empty and nothing is created in the folder.
    EXPECT_EQ(d.fileName, u"");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(Installation, DeclinedInstallationClosesTheConnection) {
    script([](FakeServerScript& s) { s.installation.answer = 0; });
    CQVLCommClass c = client();
    // Starting at -1 makes sure the 0 checked below was written by the call and is not left over.
    int answer = -1;
    ASSERT_EQ(install(c, answer), 0);
    EXPECT_EQ(answer, 0);
    // After a refusal the connection object still exists but its socket is closed. Code that just
    // tests the pointer would take the session for a live one; later reads return 2.
    ASSERT_NE(c.sessionConnection, nullptr);
    EXPECT_EQ(c.sessionConnection->socket(), trans::CTrans::kNoSocket);
    trans::PrinterInstallInfo info;
    EXPECT_EQ(c.getPrinterInstallInfo(info), 2);
    // The flag stays 1 although the server declined, so it does not stand for consent.
    EXPECT_EQ(c.installationFlag, 1);
}

TEST_F(Installation, RefusedOrBrokenDriverFilesAreFailures) {
    // Each case pairs the name put in the driver description with what the server does afterwards.
    // The first offers a file whose name climbs out of the folder, and the second breaks off in
    // the middle of a transfer.
    struct Case {
        const char* name;
        std::u16string announced;
        std::function<void(trans::CTrans&)> send;
    };
    const Case cases[] = {
        {"name leaving the folder", u"../evil.inf",
         [&](trans::CTrans& t) {
             uint8_t accept = 0;
             t.sendFile(driverFile, u"../evil.inf", accept);
         }},
        {"content that never comes", u"drv.inf",
         [](trans::CTrans& t) {
             // A header announcing 1000 bytes, then the connection ends.
             const uint8_t head[] = {0xE8, 0x03, 0, 0, 0, 0};
             t.sendRaw(head, sizeof head);
             uint8_t accept = 0;
             // Waiting for the client's one-byte answer keeps the connection open until the client
             // has dealt with the header; closing sooner would test a different failure.
             t.readExact(&accept, 1, 10);
         }},
    };
    for (const Case& k : cases) {
        // The handler takes over command 8 for this case and runs while the client calls below
        // wait for its data. It refers to k, so it has to be replaced in the next round.
        server.setHandler(8, [&](CQVLCommClass& s, RecordedRequest&) {
            announceDriver(s, k.announced);
            k.send(*s.sessionConnection);
            s.endPrintRequest();
        });
        CQVLCommClass c = client();
        int answer = 0;
        ASSERT_EQ(install(c, answer), 0) << k.name;
        trans::PrinterInstallInfo info;
        ASSERT_EQ(c.getPrinterInstallInfo(info), 0) << k.name;
        Driver d;
        EXPECT_EQ(d.receive(c, folder), 2) << k.name;
        EXPECT_FALSE(std::filesystem::exists(root.path() / "evil.inf"));
        // An interrupted transfer must not leave a partial file behind.
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << k.name;
    }
}

TEST_F(Installation, NoConversation) {
    CQVLCommClass never = client();
    trans::PrinterInstallInfo info;
    Driver d;
    EXPECT_EQ(never.getPrinterInstallInfo(info), 2);
    EXPECT_EQ(d.receive(never, folder), 2);
    EXPECT_EQ(never.sendInstallStatus(0, 0, ""), 2);

    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    // Set to 1 beforehand, so the 0 below shows that a failed connection clears it.
    unreachable.installationFlag = 1;
    int answer = 0;
    // A failed start is reported as 1, whereas the later steps of the conversation report 2.
    EXPECT_EQ(install(unreachable, answer), 1);
    EXPECT_EQ(unreachable.installationFlag, 0);
    EXPECT_EQ(unreachable.sessionConnection, nullptr);
    EXPECT_EQ(unreachable.sendInstallStatus(0, 0, ""), 2);

    script([](FakeServerScript& s) { s.faults[8] = ReplyFault::close; });
    CQVLCommClass silent = client();
    EXPECT_EQ(install(silent, answer), 1);
    // The server was reached but closed without replying. The flag is 1 here and 0 for the
    // unreachable server, so it follows the connection and not the answer.
    EXPECT_EQ(silent.installationFlag, 1);
}

TEST(DriverDescription, LayoutFollowsTheRequestVersion) {
    trans::PrinterDriverDescription d;
    d.text1 = "a";
    d.fileName = u"f";
    d.value12 = 0xBEEF;
    struct Case {
        // From version 9 on, the extra byte of versions 2 to 8 is gone again: the payload is 18 +
        // 8 = 26 bytes, not 19 + 8 = 27.
        uint16_t version;
        size_t size;  // payload bytes
    };
    // 2 + 2+1 + 2 + 2 + 4 + 2+2 + 1 = 18; version 2-8 one byte more; from 9 four u16 more.
    const Case cases[] = {{1, 18}, {5, 19}, {8, 19}, {9, 26}, {12, 26}};
    for (const Case& k : cases) {
        trans::CQVLMessage m;
        m.reset(8);
        trans::writePrinterDriverDescription(m, d, k.version);
        m.finalize();
        EXPECT_EQ(m.size() - 5, k.size) << k.version;
        // The reader takes no version argument, so just the layout used from version 9 on is read
        // back.
        if (k.version >= 9) {
            trans::CQVLMessage back;
            back.parse(m.rawBytes().data(), m.size());
            trans::PrinterDriverDescription r;
            trans::readPrinterDriverDescription(back, r);
            // value12 lies behind the other fields, so it comes back right when the reader has
            // consumed those with their proper sizes.
            EXPECT_EQ(r.value12, 0xBEEF);
            EXPECT_EQ(r.text1, "a");
        }
    }
}

using QueueCommands = FakeServerTest;

// Nothing is scripted here, so the info and the driver file are the fake server's own defaults.
TEST_F(QueueCommands, DefaultInstallationSendsADriverFile) {
    quorvel::testing::TempRoot root;
    CQVLCommClass c = client();
    int answer = 0;
    ASSERT_EQ(install(c, answer), 0);
    EXPECT_EQ(answer, 1);
    trans::PrinterInstallInfo info;
    ASSERT_EQ(c.getPrinterInstallInfo(info), 0);
    EXPECT_EQ(info.wide1, u"Quorvel Printer");
    Driver d;
    ASSERT_EQ(d.receive(c, root.path().string()), 0);
    EXPECT_EQ(d.fileName, u"QVLDRV.INF");
    EXPECT_GT(std::filesystem::file_size(root.path() / "QVLDRV.INF"), 0u);
}

TEST_F(QueueCommands, HookRemoveMigrate) {
    script([](FakeServerScript& s) {
        // 65535 has to arrive as a positive number; a signed 16-bit reading would turn it into -1.
        s.hookResult = 65535;
        s.hookText = "hook text";
        s.migrationResult = 65535;
        s.migrationText1 = "m1";
        s.migrationText2 = "m2";
    });
    CQVLCommClass c = client();
    std::string reply;
    int result = 0;
    ASSERT_EQ(c.sendCommand13("t1", u"PC1", u"t3", u"t4", u"t5", u"t6", "t7", u"t8", "t9", reply, result, -1), 0);
    EXPECT_EQ(result, 65535);
    EXPECT_EQ(reply, "hook text");
    // Requests are numbered across the whole test, one per command, so a command inserted in
    // between shifts the numbers used below.
    auto r = request(1);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.text("computerName"), "PC1");
    EXPECT_EQ(r.text("text8"), "t8");
    EXPECT_EQ(r.text("text9"), "t9");
    EXPECT_EQ(r.number("value"), -1);
    EXPECT_EQ(r.text("peerAddress"), "127.0.0.1");

    trans::InventoryPrinterEntry p;
    p.entryText = "queue";
    p.printerName = u"\\\\srv\\P1";
    p.portNumber = 515;
    p.snmpIndex = 2;
    std::string t1, t2;
    ASSERT_EQ(c.sendCommand20(u"PC1", u"anna", u"CORP", -1, 10, 0, 1, 2, 9, u"de", 3, p, result, t1, t2), 0);
    EXPECT_EQ(result, 65535);
    EXPECT_EQ(t1, "m1");
    EXPECT_EQ(t2, "m2");
    r = request(2);
    EXPECT_EQ(r.command, 20);
    EXPECT_EQ(r.text("localeName"), "de");
    EXPECT_EQ(r.number("clientMode"), -1);
    EXPECT_EQ(r.text("printer.entryText"), "queue");
    EXPECT_EQ(r.number("printer.portNumber"), 515);
    EXPECT_EQ(r.number("osProductType"), 3);

    EXPECT_EQ(c.sendCommand22("t1", -7, "t2", u"t3", u"t4", u"t5"), 0);
    r = request(3);
    EXPECT_EQ(r.number("value"), -7);  // the value travels first
    EXPECT_EQ(r.text("text1"), "t1");
    EXPECT_EQ(r.text("text5"), "t5");

    EXPECT_EQ(c.sendCommand9("installed", -1), 0);
    EXPECT_EQ(request(4).text("text"), "installed");
    EXPECT_EQ(request(4).number("value"), -1);
    EXPECT_EQ(c.sendCommand21("ref", 2), 0);
    EXPECT_EQ(request(5).text("reference"), "ref");
    EXPECT_EQ(request(5).number("outcome"), 2);
}

TEST_F(QueueCommands, RepliesMissing) {
    script([](FakeServerScript& s) {
        s.faults[13] = ReplyFault::close;
        s.faults[20] = ReplyFault::emptyReply;
    });
    CQVLCommClass c = client();
    // The outputs start with recognisable values to show that a failed command 13 leaves them
    // alone.
    std::string reply = "kept", t1, t2;
    int result = 5;
    EXPECT_EQ(c.sendCommand13("", u"", u"", u"", u"", u"", "", u"", "", reply, result, 0), 2);
    EXPECT_EQ(reply, "kept");
    EXPECT_EQ(result, 5);
    trans::InventoryPrinterEntry p;
    // Here the server does answer, but with an empty reply, and the client treats that as a
    // failure just like a closed connection.
    EXPECT_EQ(c.sendCommand20(u"", u"", u"", 0, 0, 0, 0, 0, 0, u"", 0, p, result, t1, t2), 2);
}

// Uses no fixture, since no server should be running. These commands report a failed connection as
// 2, unlike the opening of an installation, which reports 1.
TEST(QueueCommandsNoServer, EveryCommandFailsWithTwo) {
    CQVLCommClass c("127.0.0.1", freeLoopbackPort());
    std::string reply, t1, t2;
    int result = 0;
    trans::InventoryPrinterEntry p;
    EXPECT_EQ(c.sendCommand9("", 0), 2);
    EXPECT_EQ(c.sendCommand13("", u"", u"", u"", u"", u"", "", u"", "", reply, result, 0), 2);
    EXPECT_EQ(c.sendCommand20(u"", u"", u"", 0, 0, 0, 0, 0, 0, u"", 0, p, result, t1, t2), 2);
    EXPECT_EQ(c.sendCommand21("", 0), 2);
    EXPECT_EQ(c.sendCommand22("", 0, "", u"", u"", u""), 2);
}

}  // namespace
