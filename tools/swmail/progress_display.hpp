// What the sync jobs show of an exchange under way, on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace swmail::tool {

/// Where a sync job's progress events and status lines go.
class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  /// One progress event of the library: `done` of `total` (0 of 0 when unknown), and its text.
  virtual void Show(std::int32_t done, std::int32_t total, const std::string& text) = 0;
  /// One status line, under a bar that was being drawn.
  virtual void Line(const std::string& text) = 0;
  /// Ends a bar drawn in place, so that the next text starts on a line of its own.
  virtual void Break() = 0;
};

/// "1.5 MiB", "820 B": a byte count for people.
std::string HumanBytes(std::int64_t bytes);

/// "42 s", "3 min 05 s", "2 h 10 min": a duration for people.
std::string HumanDuration(double seconds);

/// The progress of a put in the bytes of the file, whatever travels compressed: the phases that happen
/// (compressing, sending), on a terminal as a bar redrawn in place with the rate and the time left, and
/// otherwise as plain lines, one per phase and per tenth of the sending. Quiet, it shows nothing.
class PutProgress final : public ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  PutProgress(bool quiet, std::int64_t fileBytes, std::FILE* out = stderr);
  ~PutProgress() override;
  PutProgress(const PutProgress&) = delete;
  PutProgress& operator=(const PutProgress&) = delete;

  void Show(std::int32_t done, std::int32_t total, const std::string& text) override;
  void Line(const std::string& text) override;
  void Break() override;

 private:
  enum class Phase { kConnecting, kCompressing, kSending, kSent };

  void Enter(Phase phase);
  void Sending(std::int32_t done, std::int32_t total);
  void DrawBar(std::int64_t fileDone, bool force);

  std::FILE* out_;
  bool terminal_;
  bool quiet_;
  std::int64_t fileBytes_;
  Phase phase_ = Phase::kConnecting;
  Clock::time_point sendingSince_{};
  Clock::time_point drawnAt_{};
  int lastTenth_ = -1;
  bool open_ = false;  // a bar is drawn on the current line
};

}  // namespace swmail::tool
