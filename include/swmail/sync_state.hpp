// SWMail: the states of a sync server or client, as their `State()` reports them.
#pragma once

#include <cstdint>

namespace swmail {

/// Sync state of a server or client; the headers a receiver accepts depend on it.
enum enSyncState : std::int32_t {
  enSyncState_Idle = 0,
  enSyncState_Connected = 1,
  enSyncState_Listening = 2,
  enSyncState_ChallengeSent = 3,
  enSyncState_Authenticated = 4,
  enSyncState_SendingData = 5,
  enSyncState_DataSent = 6,
  enSyncState_AwaitingReply = 7,
  enSyncState_ReplyReceived = 8,
};

}  // namespace swmail
