// SWMail: late-bound access to the four public classes, by name or dispatch identifier, with their events.
//
// Every object made by `CreateObject` is a `DispatchObject`: `GetIDsOfNames` finds a member's dispatch
// identifier (names compare without letter case), `Invoke` calls it with a kind and arguments as
// `AutoVariant`s. Arguments come in declaration order, the new value of a property put last. Each argument
// is coerced to its parameter's type (numbers, texts and Booleans convert into each other as automation
// converts them); after the call the arguments that the member takes by reference hold their new values.
//
// Results are automation status codes (`kSOk`, `kDispEUnknownName` ...). A failure inside a member comes
// back as `kDispEException` with the library's error number, source and description in `ExceptionInfo`.
//
// Events: `AutomationObject::Advise` connects a sink (itself a `DispatchObject`, so a host's own object),
// which then receives each event through `Invoke` with the event's dispatch identifier and arguments; by-
// reference arguments of events (`booAccept`, the bytes of `OnSource`) are taken back from what the sink
// leaves in them.
//
// Host-side objects: a `DispatchObject` passed where `CMail` takes `HostSettings` (or the combo box) is
// called back through dispatch, by the member names of the type library's host-side interfaces.
//
// Handlers: a sink that fails (any status but `kSOk`) fails the event. Where the object uses the sink's
// answer (`OnConnectRequest`, `OnSink`, `OnSource`) that step fails as the object's own failures do: the
// connection is declined, the put is answered as not taken, the get is not answered; each is reported
// through `OnError` with the sink's description. A by-reference argument left with a value of the wrong type
// is such a failure too. The failures of the other events' sinks are the host's to report; the object goes
// on.
//
// Re-entry: while a method or property put of an object runs (a put of the sync client, a mail operation),
// its events' handlers may read its properties, but another method or put on the same object is refused
// with `kRpcECallRejected` and leaves the running call unharmed (`CMail.StopTest` is the one call made for
// that moment).
//
// Lifetime: an object stays alive while it raises an event, so a sink may drop the last reference to it
// (`swmail_release` from C, `del` in Python); it ends when the outermost call into this layer on its thread
// returns (`Invoke`, or the C interface's invoke and pumps of the loop).
//
// Threads: an object belongs to the thread that created it and runs on that thread's event loop
// (`EventLoop::ForThisThread`); `Invoke`, `Advise` and `Unadvise` from another thread are refused with
// `kRpcEWrongThread`. A reference dropped on another thread (`ReleaseObject`) is handed to the owner's loop,
// and the object ends there. When the owner thread ends (other than the process's main thread), its
// objects end with it: their sockets and files are closed, and what a host still holds of them refuses
// every call. The caller runs the loop (`EventLoop::ForThisThread().PumpOnce()` or `RunUntil`) so that the
// sync objects' notifications and events arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "swmail/byte_array.hpp"
#include "swmail/error.hpp"
#include "swmail/export.hpp"
#include "swmail/typelib.hpp"
#include "swmail/variant.hpp"

namespace swmail {

class DispatchObject;
namespace typelib {
class Apartment;
}
using DispatchPtr = std::shared_ptr<DispatchObject>;
using StringArray = std::vector<std::string>;

/// Bytes of the caller's that a call only reads, without a copy (the C interface's borrowed arrays, which
/// must outlive the call). As a type it is an array of Byte; a member that keeps or changes the bytes
/// takes a `ByteArray` copy of them (`OwnBytes`).
struct SWMAIL_API ByteView {
  std::span<const std::uint8_t> bytes;
  bool operator==(const ByteView& other) const noexcept;
};

/// An automation value: everything a `Variant` holds, arrays of String and objects (a null `DispatchPtr`
/// is the null object), and borrowed bytes. Booleans are `bool`; automation's True (-1) and False (0)
/// appear only where a number is asked for.
using AutoVariant = std::variant<Empty, bool, std::int16_t, std::int32_t, double, std::string, ByteArray,
                                 StringArray, DispatchPtr, ByteView>;

/// The bytes of an array of Byte (a `ByteArray` or a `ByteView`); empty for any other value.
SWMAIL_API std::span<const std::uint8_t> BytesOf(const AutoVariant& value) noexcept;
/// Makes an array of Byte own its bytes (a `ByteView` becomes a `ByteArray` copy) and returns them;
/// `Error` 13 for any other value.
SWMAIL_API ByteArray& OwnBytes(AutoVariant& value);

/// The automation type code of a value (`kVtBstr`, `kVtUi1 | kVtArray` ...).
SWMAIL_API std::uint16_t VarTypeOf(const AutoVariant& value) noexcept;

/// Automation status codes.
inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kSFalse = 1;
inline constexpr std::int32_t kEPointer = static_cast<std::int32_t>(0x80004003u);
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);
inline constexpr std::int32_t kENoInterface = static_cast<std::int32_t>(0x80004002u);
inline constexpr std::int32_t kDispEMemberNotFound = static_cast<std::int32_t>(0x80020003u);
inline constexpr std::int32_t kDispETypeMismatch = static_cast<std::int32_t>(0x80020005u);
inline constexpr std::int32_t kDispEUnknownName = static_cast<std::int32_t>(0x80020006u);
inline constexpr std::int32_t kDispEException = static_cast<std::int32_t>(0x80020009u);
inline constexpr std::int32_t kDispEOverflow = static_cast<std::int32_t>(0x8002000Au);
inline constexpr std::int32_t kDispEBadParamCount = static_cast<std::int32_t>(0x8002000Eu);
inline constexpr std::int32_t kClassEClassNotAvailable = static_cast<std::int32_t>(0x80040111u);
inline constexpr std::int32_t kRegDbEClassNotReg = static_cast<std::int32_t>(0x80040154u);
inline constexpr std::int32_t kCoEClassString = static_cast<std::int32_t>(0x800401F3u);
inline constexpr std::int32_t kSelfRegEClass = static_cast<std::int32_t>(0x80040201u);
inline constexpr std::int32_t kRpcEWrongThread = static_cast<std::int32_t>(0x8001010Eu);
inline constexpr std::int32_t kRpcECallRejected = static_cast<std::int32_t>(0x80010001u);

/// What went wrong in a call: for `kDispEException` the library's error number, source and description;
/// for the other failures the status code itself as the number, source "SWMail" and a description of it.
/// `argument` is the index of the argument that could not be coerced, else -1.
struct SWMAIL_API ExceptionInfo {
  std::int32_t number = 0;
  std::string source;
  std::string description;
  std::int32_t argument = -1;
};

/// Converts `value` to the type `vt` (a plain type, `kVtVariant` for any, or an array type). Returns
/// `kSOk`, `kDispETypeMismatch` or `kDispEOverflow`; `out` is set only on success.
SWMAIL_API std::int32_t ChangeType(const AutoVariant& value, std::uint16_t vt, AutoVariant& out);

/// A late-bound object.
class SWMAIL_API DispatchObject {
 public:
  virtual ~DispatchObject();
  /// The dispatch identifier of the member `name`; `kDispEUnknownName` when there is none.
  virtual std::int32_t GetIDsOfNames(std::string_view name, std::int32_t& dispid) = 0;
  /// Calls member `dispid` as `flags` (a combination of `MemberKind` values) with `args`.
  virtual std::int32_t Invoke(std::int32_t dispid, std::uint16_t flags, std::span<AutoVariant> args,
                              AutoVariant& result, ExceptionInfo& error) = 0;
};

/// One of the library's four classes behind dispatch, with its connection point. Made by `CreateInstance`
/// (always held by a `std::shared_ptr`).
class SWMAIL_API AutomationObject : public DispatchObject,
                                    public std::enable_shared_from_this<AutomationObject> {
 public:
  explicit AutomationObject(const ClassInfo& info);
  ~AutomationObject() override;
  AutomationObject(const AutomationObject&) = delete;
  AutomationObject& operator=(const AutomationObject&) = delete;

  const ClassInfo& Class() const noexcept { return info_; }
  /// True on the thread that created the object.
  bool OnOwnerThread() const noexcept { return std::this_thread::get_id() == owner_; }

  std::int32_t GetIDsOfNames(std::string_view name, std::int32_t& dispid) override;
  std::int32_t Invoke(std::int32_t dispid, std::uint16_t flags, std::span<AutoVariant> args,
                      AutoVariant& result, ExceptionInfo& error) override;

  /// Connects `sink` to the object's events; `cookie` names the connection. `kENoInterface` for a class
  /// without events, `kEPointer` for a null sink.
  std::int32_t Advise(DispatchPtr sink, std::uint32_t& cookie, ExceptionInfo& error);
  /// Drops the connection `cookie`; `kEInvalidArg` when there is none.
  std::int32_t Unadvise(std::uint32_t cookie, ExceptionInfo& error);

  /// True once the object has ended with its thread.
  bool Ended() const noexcept { return ended_; }
  /// Ends the object as its thread ends: drops the wrapped object (closing its sockets and files) and the
  /// sinks. Called on the owner thread.
  void EndWithThread() noexcept;

 protected:
  /// Runs `member` with arguments already coerced to their parameters' types; by-reference arguments are
  /// left in `args` with their new values. Failures throw.
  virtual void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) = 0;
  /// Drops the wrapped object (`EndWithThread`).
  virtual void DropWrapped() noexcept = 0;
  /// True when `member` may run while another call of this object runs (see Re-entry above).
  virtual bool MayRunDuringCall(const MemberInfo& member) const noexcept;
  /// Raises event `dispid` to every sink, in the order they were advised; each sink sees what the one
  /// before left in the by-reference arguments. A sink's failure does not stop the others; once all have
  /// run, the first failure is thrown as `Error` (the sink's number, source and description).
  void Raise(std::int32_t dispid, std::vector<AutoVariant>& args);

 private:
  bool RefuseOtherThread(ExceptionInfo& error) const;
  bool RefuseReentry(const MemberInfo& member, ExceptionInfo& error) const;
  Error SinkFailure(std::int32_t dispid, std::int32_t status, const ExceptionInfo& error) const;
  friend void ReleaseObject(DispatchPtr object);

  const ClassInfo& info_;
  std::thread::id owner_;
  std::shared_ptr<typelib::Apartment> apartment_;
  std::vector<std::pair<std::uint32_t, DispatchPtr>> sinks_;
  std::uint32_t nextCookie_ = 1;
  const MemberInfo* running_ = nullptr;  // the method or put under way
  bool ended_ = false;
};

/// Drops one reference to `object` from any thread. An automation object whose owner thread is another
/// ends on that thread (queued to its loop); on its own thread, while a call into this layer runs there,
/// it ends when the outermost call returns. Any other object is dropped at once.
SWMAIL_API void ReleaseObject(DispatchPtr object);

/// Creates an object of the class named by `progIdOrClsid`. A ProgID ("SWMail.CSyncClient") is looked up
/// in the registry at `Registry::DefaultPath()` (HKEY_CLASSES_ROOT), so only a registered class is made;
/// a class ID ("{FF79E6C8-...}") names a class of this library directly. Throws `Error` with the status
/// code as its number (`kCoEClassString`, `kRegDbEClassNotReg`, `kClassEClassNotAvailable`) or the failure
/// of the class's creation.
SWMAIL_API DispatchPtr CreateObject(std::string_view progIdOrClsid);
/// Creates an object of `info`'s class without the registry.
SWMAIL_API DispatchPtr CreateInstance(const ClassInfo& info);

/// Objects of the four classes alive now (and class objects handed out), for `DllCanUnloadNow`.
SWMAIL_API long LiveObjectCount() noexcept;
/// Counts one more or one less live thing (class objects of the C interface).
SWMAIL_API void AddLiveObject(long delta) noexcept;

/// Calls member `name` of `object` as `kind`, and throws `Error` for any failure (the status code as the
/// number, or the exception the object reported). For the library's calls into host-side objects.
SWMAIL_API AutoVariant CallByName(DispatchObject& object, std::string_view name, MemberKind kind,
                                  std::vector<AutoVariant> args = {});

/// `AutoVariant` from and to the library's `Variant` (arrays of String and objects have no `Variant` form:
/// `Error` 13).
SWMAIL_API AutoVariant ToAutoVariant(const Variant& value);
SWMAIL_API Variant ToVariant(const AutoVariant& value);

}  // namespace swmail
