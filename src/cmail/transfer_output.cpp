/*
 * Takes the data of one transfer to a byte array, a caller's sink or a file. `Begin` opens a
 * delivery, the data goes through `Sink`, and `Deliver` or `Abandon` ends it. The memory and
 * stream outputs only record the GUID, while the file output leaves notes in the journal as it
 * goes. `FinishUnfinishedOutputs` reads those notes back after a killed run and shares the
 * `Publish` step with a normal delivery.
 */
#include "cmail/transfer_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"

namespace swmail::cmail {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSource = "CMail";

[[noreturn]] void FailOn(const std::string& what, const fs::path& path, int error) {
  throw Error(kErrPathAccess, kSource,
              "cannot " + what + " '" + path.string() + "': " + std::strerror(error));
}

// Delivers by recording the GUID alone: the data is with the caller once `Deliver` returns.
class RecordingOutput : public TransferOutput {
 public:
  // Nothing is made on disk here, so there is nothing to note for a later run to finish.
  void Begin(DeliveredJournal&, const std::string&) override {}
  bool Deliver(DeliveredJournal& journal, const std::string& guid) override { return journal.Record(guid); }
};

class MemoryOutput final : public RecordingOutput {
 public:
  explicit MemoryOutput(ByteArray& result) : result_(result), sink_(result) {}
  ByteSink& Sink() override { return sink_; }
  void Abandon(DeliveredJournal&, const std::string&) noexcept override {
    // Clearing alone keeps the capacity; the second call asks for the memory to be given back too.
    result_.clear();
    result_.shrink_to_fit();
  }

 private:
  ByteArray& result_;
  ByteArraySink sink_;
};

class StreamOutput final : public RecordingOutput {
 public:
  explicit StreamOutput(ByteSink& sink) : sink_(sink) {}
  ByteSink& Sink() override { return sink_; }
  void Abandon(DeliveredJournal&, const std::string&) noexcept override {}

 private:
  ByteSink& sink_;
};

fs::path FolderOf(const fs::path& target) {
  // A bare name such as "data.bin" has an empty parent path, which `access` and `open` would
  // refuse, so "." stands in.
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The name of the temporary file of transfer `guid` beside `target`: hidden, and made of the target's name
// and the GUID's letters and digits.
fs::path TemporaryFor(const fs::path& target, const std::string& guid) {
  // Dropping all but letters and digits keeps separators out of the name: target "out/data.bin"
  // with GUID "{1A2B-3C}" gives "out/.data.bin.swmail-1A2B3C". The same pair gives the same name
  // again, so a retry meets its own leftover.
  std::string tag;
  for (const char c : guid) {
    if (((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && tag.size() < 40)
      tag += c;
  }
  return FolderOf(target) / ("." + target.filename().string() + ".swmail-" + tag);
}

// The mask can only be read by setting it, hence the second call that puts it back. A mask of 022
// gives 0644.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

class FileOutput final : public TransferOutput, private ByteSink {
 public:
  explicit FileOutput(fs::path target) : target_(std::move(target)), mode_(NewFileMode()) {
    // A path ending in a separator, such as "out/", has no file name.
    if (target_.filename().empty())
      FailOn("write", target_, EISDIR);
    struct stat info {};
    if (::stat(target_.c_str(), &info) == 0) {
      if (!S_ISREG(info.st_mode))
        throw Error(kErrPathAccess, kSource, "cannot write '" + target_.string() + "': not a regular file");
      mode_ = info.st_mode & 0777;
    } else if (errno != ENOENT) {
      FailOn("examine", target_, errno);
    }
    const fs::path folder = FolderOf(target_);
    // Creating and renaming need rights on the folder, not on the old file, so a read-only target
    // can still be replaced.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      FailOn("write into", folder, errno);
  }

  ~FileOutput() override {
    // A descriptor still open means the data was never completed. `Deliver` closes it before
    // noting the file as published, so from then on the file is left for the rename.
    if (fd_.Valid()) {
      fd_.Close();
      ::unlink(temporary_.c_str());
    }
  }

  void Begin(DeliveredJournal& journal, const std::string& guid) override {
    temporary_ = TemporaryFor(target_, guid);
    journal.NoteOutput({guid, temporary_, target_, false});
    // A file of that name is what a killed run left: written anew.
    fd_ = posix::UniqueFd(
        ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.Valid())
      FailOn("create", temporary_, errno);
    // The mode given to `open` counts only for a new file and is cut by the umask; this sets the
    // exact bits either way.
    if (::fchmod(fd_.Get(), mode_) != 0)
      FailOn("set the permissions of", temporary_, errno);
  }

  ByteSink& Sink() override { return *this; }

  bool Deliver(DeliveredJournal& journal, const std::string& guid) override {
    if (::fsync(fd_.Get()) != 0)
      FailOn("flush", temporary_, errno);
    if (const int error = fd_.Close())
      FailOn("write", temporary_, error);
    journal.NoteOutput({guid, temporary_, target_, true});
    Publish(temporary_, target_);
    journal.EndOutput(guid, true);
    return true;
  }

  void Abandon(DeliveredJournal& journal, const std::string& guid) noexcept override {
    // Empty before `Begin` and after an earlier `Abandon`, so a repeated call does nothing.
    if (temporary_.empty())
      return;
    fd_.Close();
    ::unlink(temporary_.c_str());
    try {
      journal.EndOutput(guid, false);
    } catch (...) {
      // The note stays; the next run removes the file again and ends it.
    }
    temporary_.clear();
  }

  /// Renames the complete `temporary` to `target` and makes the rename last.
  static void Publish(const fs::path& temporary, const fs::path& target) {
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      FailOn("rename into", target, errno);
    // The rename is a change to the folder, which flushing the file itself does not cover.
    posix::FlushFolder(FolderOf(target));
  }

 private:
  void Write(std::span<const std::uint8_t> bytes) override {
    if (const int error = posix::WriteAll(fd_.Get(), bytes))
      FailOn("write", temporary_, error);
  }

  fs::path target_;
  mode_t mode_;
  fs::path temporary_;
  posix::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<TransferOutput> MakeMemoryOutput(ByteArray& result) {
  return std::make_unique<MemoryOutput>(result);
}

std::unique_ptr<TransferOutput> MakeStreamOutput(ByteSink& sink) {
  return std::make_unique<StreamOutput>(sink);
}

std::unique_ptr<TransferOutput> MakeFileOutput(const fs::path& target) {
  return std::make_unique<FileOutput>(target);
}

void FinishUnfinishedOutputs(DeliveredJournal& journal) {
  for (const DeliveredJournal::Output& output : journal.UnfinishedOutputs()) {
    struct stat info {};
    // `lstat` does not follow a symbolic link, so a link under the temporary name counts as
    // absent.
    const bool present = ::lstat(output.temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    // If publishing throws, the note is not ended, and a later run can try again.
    if (output.published) {
      if (present)
        FileOutput::Publish(output.temporary, output.target);
      // Otherwise the rename was done before the run ended.
      journal.EndOutput(output.guid, true);
    } else {
      if (present)
        ::unlink(output.temporary.c_str());
      journal.EndOutput(output.guid, false);
    }
  }
}

}  // namespace swmail::cmail
