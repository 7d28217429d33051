// The mail object: its holder of the mail controls, its properties, and the members that reach the e-mail
// program environment (installed programs, the default client, the on-line check).
#include "swmail/cmail.hpp"

#include <array>
#include <system_error>

#include "core/raise_event.hpp"
#include "swmail/default_mail_client.hpp"
#include "swmail/email_programs.hpp"
#include "swmail/error.hpp"
#include "swmail/internet.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/work_folder.hpp"

namespace swmail {
namespace {

// Trace files that other mail layers leave in the work folder; removed whenever the holder is created.
constexpr std::array<const char*, 4> kTraceFiles = {"IMAPTrace.txt", "POPTrace.txt", "SMTPTrace.txt",
                                                    "ICMPTrace.txt"};

// Uses the error_code overload of remove, so a missing file is no error and a failed removal is
// passed over: the loop goes on to the next name and the creation of the controls is not held up.
void RemoveTraceFiles(const std::filesystem::path& folder) noexcept {
  for (const char* name : kTraceFiles) {
    std::error_code ignored;
    std::filesystem::remove(folder / name, ignored);  // a read-only file goes too: unlink needs no write bit
  }
}

}  // namespace

// Fills in whatever the caller left out of the environment and keeps what was given, so a caller
// can replace single parts. The order matters: the work folder and the registry come before what
// is built on them, and the controls come last because they use the finished environment.
CMail::CMail(CMailEnvironment environment) : env_(std::move(environment)) {
  if (env_.workFolder.empty())
    env_.workFolder = DefaultWorkFolder();
  EnsureOwnerOnlyFolder(env_.workFolder);
  if (!env_.registry)
    env_.registry = std::make_shared<Registry>(Registry::DefaultPath());
  // The lambda holds its own shared_ptr, so the registry lives as long as this factory or a copy
  // of it. Each call makes a new object over that one registry.
  if (!env_.hostRegistry) {
    std::shared_ptr<Registry> registry = env_.registry;
    env_.hostRegistry = [registry] { return std::make_unique<RegistryHostRegistry>(*registry); };
  }
  if (!env_.connectivity)
    env_.connectivity = std::make_shared<SystemConnectivityProbe>();
  // The default object belongs to its accessor function, not to this mail object. The empty
  // deleter keeps the shared_ptr from destroying it; the defaults for the host messages and the
  // waiter below work the same way.
  if (!env_.platformVersion)
    env_.platformVersion = std::shared_ptr<PlatformVersion>(&SystemPlatformVersion(), [](auto*) {});
  if (!env_.hostMessages)
    env_.hostMessages = std::shared_ptr<HostMessages>(&ThreadHostMessages(), [](auto*) {});
  if (!env_.waiter)
    env_.waiter = std::shared_ptr<Waiter>(&DefaultWaiter(), [](auto*) {});
  // The loop is that of the thread running this constructor, whichever thread uses the object
  // later.
  if (env_.eventLoop == nullptr)
    env_.eventLoop = &EventLoop::ForThisThread();
  if (!env_.backendFactory)
    env_.backendFactory = [](const MailProgramConfig& config) { return MakeMailBackend(config); };
  CreateMailControls();
}

// The controls go first, while the environment and the settings still exist, because the holder's
// factory calls back into this object.
CMail::~CMail() {
  ReleaseMailControls();
  settings_.reset();
}

// The holder gets a factory that captures `this`, so it must not outlive the mail object. If
// making the new holder throws, the old one stays in place.
void CMail::CreateMailControls() {
  RemoveTraceFiles(env_.workFolder);
  // The new holder is complete before the old one goes, so the object never lacks its controls.
  holder_ = std::make_unique<Holder>([this] { return MakeHostBackend(); }, env_.workFolder);
}

void CMail::ReleaseMailControls() noexcept {
  holder_.reset();
}

// Finds the client's name through the host registry, then leaves the lookup of that program to
// MakeProgramBackend. Without a name it throws a login failure that carries the explanatory text
// of NoEmailClientError.
std::unique_ptr<MailBackend> CMail::MakeHostBackend() {
  // The program is read through the host's registry object, where the session's choice was written.
  const std::string name = swmail::GetHostMailClient(env_.hostRegistry);
  if (name.empty())
    ThrowMailError(kErrMailLoginFailure, NoEmailClientError(), kMailSessionSource);
  return MakeProgramBackend(name);
}

// The program's entry is read anew on each call, so a change in the registry counts from the next
// backend on. A name without an entry is refused before the backend factory is called.
std::unique_ptr<MailBackend> CMail::MakeProgramBackend(const std::string& name) {
  const auto program = ReadMailProgram(*env_.registry, name);
  if (!program) {
    ThrowMailError(kErrMailLoginFailure, "the e-mail program \"" + name + "\" is not installed",
                   kMailSessionSource);
  }
  return env_.backendFactory(*program);
}

// Both the host's settings and the e-mail settings within them may be absent, and each case has
// its own message. Callers may therefore use the result without a null check.
std::shared_ptr<EmailSettings> CMail::RequireEmailSettings() {
  if (!settings_)
    throw Error(kErrObjectNotSet, "CMail", "The host has not assigned Settings");
  std::shared_ptr<EmailSettings> email = settings_->EmailSettings();
  if (!email)
    throw Error(kErrObjectNotSet, "CMail", "The host's settings have no e-mail settings");
  return email;
}

void CMail::RaiseError(const std::string& text) {
  RaiseEvent(events_.OnError, text);
}

void CMail::RaiseStatus(const std::string& text) {
  RaiseEvent(events_.OnStatusMsg, text);
}

void CMail::Wait(std::int32_t milliseconds) {
  env_.waiter->Sleep(milliseconds);
}

BoundedArray<std::string> CMail::EmailMailClientProgramsArray() {
  return GetMailClientNames(*env_.registry);
}

std::int32_t CMail::CountEmailClientsInstalled() noexcept {
  return CountMailClients(*env_.registry);
}

void CMail::LoadComboBoxEmailClientPrograms(ComboBox* objCombo) {
  FillMailClientList(objCombo, *env_.registry, env_.hostRegistry, *env_.hostMessages);
}

// The member hides the free function of the same name, so the swmail:: qualifier is needed to
// reach it. The same holds for the other qualified calls in these members.
std::string CMail::GetDefaultMailClient() {
  return swmail::GetDefaultMailClient(env_.hostRegistry);
}

std::string CMail::NoEmailClientError() {
  return swmail::NoEmailClientError(env_.hostRegistry);
}

void CMail::SetDefaultMailClient(const std::string& strMailClient) {
  swmail::SetDefaultMailClient(env_.hostRegistry, strMailClient);
}

bool CMail::IsWindows7OrLater() noexcept {
  return swmail::IsWindows7OrLater(*env_.platformVersion);
}

bool CMail::IsConnectedToInternet(std::int16_t& intMode) {
  return QueryConnectedState(*env_.connectivity, intMode);
}

Variant CMail::LoadPhoneEntries(const void* objControl) noexcept {
  return swmail::LoadPhoneEntries(objControl);
}

}  // namespace swmail
