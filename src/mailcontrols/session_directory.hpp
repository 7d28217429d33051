// The open mail sessions of the process, by session number: how a message control finds the backend that a
// session control signed on to. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "swmail/mail_backend.hpp"

namespace swmail::mail {

/// Records `backend` under a new session number (never 0, never one in use) and returns the number.
std::int32_t RegisterSession(std::weak_ptr<MailBackend> backend);

/// Forgets session `id`; unknown numbers are ignored.
void UnregisterSession(std::int32_t id) noexcept;

/// The backend of session `id`, or null when no such session is open.
std::shared_ptr<MailBackend> FindSession(std::int32_t id);

}  // namespace swmail::mail
