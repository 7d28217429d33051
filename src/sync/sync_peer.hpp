// What the server and the client do alike with the notifications of their socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "swmail/sync_state.hpp"
#include "sync/sync_common.hpp"

namespace swmail::sync {

/// A send-progress notification at either end: while a data frame is going out (state SendingData or
/// DataSent) it is counted into `bytesSent` and raised through the `OnProgress` slot as `CountSendProgress`
/// does; the sending of any other frame raises no progress.
inline void CountDataSendProgress(std::int32_t state, std::int32_t& bytesSent, std::int32_t sent,
                                  std::int32_t remaining,
                                  const std::function<void(std::int32_t, std::int32_t, std::string&)>& slot) {
  if (state != enSyncState_SendingData && state != enSyncState_DataSent)
    return;
  CountSendProgress(bytesSent, sent, remaining,
                    [&slot](std::int64_t transmitted, std::int64_t total, std::string text) {
                      RaiseProgressEvent(slot, transmitted, total, std::move(text));
                    });
}

}  // namespace swmail::sync
