#pragma once
// The tray pipe as the tray program names it: the format is the shared one
// (foundation/src/pipe/TrayPipeMessages.h), the same bytes the service writes.
#include <cstdint>
#include <string>

#include "foundation/src/pipe/TrayPipeMessages.h"

namespace quorvel::tray {

using client::kTrayMessageLimit;
using client::kTrayPipePrefix;
using client::ClientPipeMessageType;
using enum client::ClientPipeMessageType;
using client::TrayCommand;
using enum client::TrayCommand;
using client::FollowPrintEntryPayload;
using client::JobNotificationPayload;
using client::RedundancyRequestPayload;
using client::TrayMessage;
using client::TrayMessageError;
using client::encodeClientPipeReply;
using client::encodeFollowPrintEntry;
using client::encodeJobNotification;
using client::encodeRedundancyRequest;
using client::encodeTrayNotice;
using client::parseTrayMessage;

// The tray pipe of a session.
inline std::u16string getClientPipeName(uint32_t session) { return client::trayPipeName(session); }

}  // namespace quorvel::tray
