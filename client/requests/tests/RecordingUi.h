/*
 * Stands in for the tray's user interface in tests: it keeps each message box and balloon in a
 * list instead of showing it, and helps pick out a fake server's requests by command.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "client/core/TrayUi.h"
#include "testing/fakeprintserver/FakePrintServer.h"

namespace requests_test {

struct Box {
    std::u16string text;
    std::u16string caption;
    uint32_t type = 0;
};

class RecordingUi : public quorvel::tray::TrayUi {
public:
    uint32_t answer = 1;
    uint32_t showHtmlMessage(const std::u16string& text, const std::u16string& caption, uint32_t type) override {
        // The lock guards the list when code under test shows boxes from several threads. Tests
        // read the lists without it, so they look after those calls have returned.
        std::lock_guard<std::mutex> l(m);
        boxes.push_back({text, caption, type});
        return answer;
    }
    void showTrayBalloon(const std::u16string& title, const std::u16string& text, uint32_t flags) override {
        std::lock_guard<std::mutex> l(m);
        // Box has the text first while a balloon is given its title first, hence the swapped
        // order.
        balloons.push_back({text, title, flags});
    }
    void showTrayIcon(bool) override {}
    void setTrayTip(const std::u16string&) override {}

    std::mutex m;
    std::vector<Box> boxes;
    std::vector<Box> balloons;
};

// The requests of one command the server recorded, in order.
inline std::vector<quorvel::testing::RecordedRequest> sentRequests(const quorvel::testing::FakePrintServer& server,
                                                                   uint16_t command) {
    // Looks once and does not wait, so a request the server has not yet recorded is missing from
    // the result.
    std::vector<quorvel::testing::RecordedRequest> out;
    for (auto& r : server.requests())
        if (r.command == command) out.push_back(r);
    return out;
}

}  // namespace requests_test
