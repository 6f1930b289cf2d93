#pragma once
// Small helpers of the tests that drive a local printer of the spooler.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/spooler/Spooler.h"

namespace listenertest {

inline void openAdmin(const std::u16string& printer, platform::spooler::ScopedPrinter& h) {
    platform::spooler::PrinterDefaults all;
    all.DesiredAccess = platform::spooler::PRINTER_ALL_ACCESS;
    EXPECT_EQ(platform::spooler::openPrinter(printer, h.put(), &all), platform::spooler::ERROR_SUCCESS);
}

// A paused printer keeps new jobs queued: nothing prints before the test lets it.
inline void pausePrinter(const std::u16string& printer, bool pause) {
    platform::spooler::ScopedPrinter h;
    openAdmin(printer, h);
    EXPECT_EQ(platform::spooler::setPrinter(h.get(), 0, nullptr,
                                            pause ? platform::spooler::PRINTER_CONTROL_PAUSE
                                                  : platform::spooler::PRINTER_CONTROL_RESUME),
              platform::spooler::ERROR_SUCCESS);
}

// Spools a document as an application does; `started` runs between the
// start of the job and its data. Returns the job id (0 on failure).
inline uint32_t spoolDocument(const std::u16string& printer, const std::u16string& document, const std::string& data,
                              const std::function<void(uint32_t)>& started = {}) {
    namespace sp = platform::spooler;
    sp::ScopedPrinter h;
    if (sp::openPrinter(printer, h.put()) != sp::ERROR_SUCCESS) return 0;
    sp::DocInfo doc;
    doc.pDocName = document;
    uint32_t id = 0;
    if (sp::startDocPrinter(h.get(), 1, doc, &id) != sp::ERROR_SUCCESS) return 0;
    if (started) started(id);
    uint32_t written = 0;
    if (!data.empty()) {
        EXPECT_EQ(sp::writePrinter(h.get(), data.data(), uint32_t(data.size()), &written), sp::ERROR_SUCCESS);
    }
    EXPECT_EQ(sp::endDocPrinter(h.get()), sp::ERROR_SUCCESS);
    return id;
}

}  // namespace listenertest
