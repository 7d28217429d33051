/*
 * Formats byte counts and durations for people and shows the progress of a put, as one line
 * redrawn in place or as plain lines. Show picks the phase from the wording of the event; Sending
 * scales the library's counts to the size of the file before DrawBar or a plain line prints them.
 * phase_ tells a new phase from a repeated event, and open_ records that the cursor stands on an
 * unfinished line, which Break ends before other text is written.
 */
#include "progress_display.hpp"

#include <unistd.h>

#include <algorithm>

namespace swmail::tool {
namespace {

constexpr const char* kClearToEnd = "\033[K";
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Below this much time of sending, a rate says nothing yet.
constexpr double kRateAfterSeconds = 0.2;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string HumanBytes(std::int64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The limit is 1023.95 because one decimal would round anything above it to 1024.0: 1048575
  // bytes are 1023.999 KiB and come out as 1.0 MiB.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanDuration(double seconds) {
  // Rounds to the nearest second before the format is chosen, so 59.6 becomes 60 and prints as 1
  // min 00 s, not 60 s. Negative input counts as zero.
  const auto whole = static_cast<std::int64_t>(std::max(0.0, seconds) + 0.5);
  char text[48];
  if (whole < 60)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(whole));
  else if (whole < 3600)
    std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
  else
    std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(whole / 3600),
                  static_cast<long long>(whole % 3600 / 60));
  return text;
}

PutProgress::PutProgress(bool quiet, std::int64_t fileBytes, std::FILE* out)
    : out_(out), terminal_(isatty(fileno(out)) == 1), quiet_(quiet), fileBytes_(fileBytes) {}

PutProgress::~PutProgress() {
  Break();
}

void PutProgress::Show(std::int32_t done, std::int32_t total, const std::string& text) {
  if (quiet_)
    return;
  // "Receiving..." of a put is the server's answer to the handshake: no phase of the file's.
  if (StartsWith(text, "Compressing"))
    Enter(Phase::kCompressing);
  else if (StartsWith(text, "Sending"))
    Sending(done, total);
  else if (text.find(" bytes sent") != std::string::npos)
    Sending(1, 1);
}

void PutProgress::Line(const std::string& text) {
  if (quiet_)
    return;
  Break();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void PutProgress::Break() {
  if (open_)
    std::fputc('\n', out_);
  open_ = false;
}

// Acts only on a change of phase, so repeated events neither print the compressing line again nor
// restart the clock the rate is measured from.
void PutProgress::Enter(Phase phase) {
  if (phase == phase_)
    return;
  phase_ = phase;
  if (phase == Phase::kCompressing) {
    const std::string size = HumanBytes(fileBytes_);
    if (terminal_) {
      std::fprintf(out_, "\rCompressing %s...%s", size.c_str(), kClearToEnd);
      open_ = true;
    } else {
      std::fprintf(out_, "compressing %s\n", size.c_str());
    }
  } else if (phase == Phase::kSending) {
    sendingSince_ = Clock::now();
    lastTenth_ = 0;
  }
  std::fflush(out_);
}

void PutProgress::Sending(std::int32_t done, std::int32_t total) {
  if (phase_ == Phase::kSent)
    return;
  Enter(Phase::kSending);
  if (total <= 0)
    return;  // under way, nothing counted yet
  const bool finished = done >= total;
  // The product is taken in double, where a large file times done cannot overflow; the finished
  // case uses the exact size instead of a rounded one.
  const std::int64_t fileDone =
      finished
          ? fileBytes_
          : static_cast<std::int64_t>(static_cast<double>(fileBytes_) * done / static_cast<double>(total));
  if (terminal_) {
    DrawBar(fileDone, finished);
  } else {
    // Tenths are cut, not rounded, and a jump prints only the tenth reached: for 1000 bytes, 3 of
    // 8 gives 375 bytes and a line for 30%, with none for 10% or 20%. An empty file goes straight
    // to 100%.
    const int tenth = fileBytes_ > 0 ? static_cast<int>(fileDone * 10 / fileBytes_) : 10;
    if (tenth > lastTenth_) {
      std::fprintf(out_, "sending %d%% (%s of %s)\n", tenth * 10, HumanBytes(fileDone).c_str(),
                   HumanBytes(fileBytes_).c_str());
      std::fflush(out_);
      lastTenth_ = tenth;
    }
  }
  if (finished) {
    Break();
    phase_ = Phase::kSent;
  }
}

void PutProgress::DrawBar(std::int64_t fileDone, bool force) {
  const Clock::time_point now = Clock::now();
  // The forced last draw skips the wait, so the bar cannot end on a stale percentage.
  if (!force && open_ && now - drawnAt_ < kRedrawEvery)
    return;
  drawnAt_ = now;
  constexpr int kWidth = 30;
  const double part = fileBytes_ > 0 ? static_cast<double>(fileDone) / static_cast<double>(fileBytes_) : 1.0;
  const int filled = std::clamp(static_cast<int>(part * kWidth), 0, kWidth);
  const double seconds = std::chrono::duration<double>(now - sendingSince_).count();
  // The rate so far and the time left while sending; once sent, the time it took and the mean rate.
  std::string rate;
  const bool sent = fileDone >= fileBytes_;
  // A finished send gets its rate however short it was; the test for more than zero seconds guards
  // the division below.
  if ((sent || seconds >= kRateAfterSeconds) && seconds > 0) {
    const double perSecond = static_cast<double>(fileDone) / seconds;
    rate = "  " + HumanBytes(static_cast<std::int64_t>(perSecond)) + "/s";
    if (sent) {
      char took[32];
      std::snprintf(took, sizeof took, "  in %.2f s", seconds);
      rate = took + rate;
    } else {
      rate += "  " + HumanDuration(static_cast<double>(fileBytes_ - fileDone) / perSecond) + " left";
    }
  }
  std::fprintf(out_, "\rSending [%s%s] %3d%%  %s of %s%s%s", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), static_cast<int>(part * 100),
               HumanBytes(fileDone).c_str(), HumanBytes(fileBytes_).c_str(), rate.c_str(), kClearToEnd);
  open_ = true;
  std::fflush(out_);
}

}  // namespace swmail::tool
