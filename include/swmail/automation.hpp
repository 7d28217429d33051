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
// Threads: an object belongs to the thread that created it and runs on that thread's event loop
// (`EventLoop::ForThisThread`); `Invoke`, `Advise` and `Unadvise` from another thread are refused with
// `kRpcEWrongThread`. The caller runs the loop (`EventLoop::ForThisThread().PumpOnce()` or `RunUntil`) so
// that the sync objects' notifications and events arrive.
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
#include "swmail/export.hpp"
#include "swmail/typelib.hpp"
#include "swmail/variant.hpp"

namespace swmail {

class DispatchObject;
using DispatchPtr = std::shared_ptr<DispatchObject>;
using StringArray = std::vector<std::string>;

/// An automation value: everything a `Variant` holds, and arrays of String and objects (a null
/// `DispatchPtr` is the null object). Booleans are `bool`; automation's True (-1) and False (0) appear
/// only where a number is asked for.
using AutoVariant = std::variant<Empty, bool, std::int16_t, std::int32_t, double, std::string, ByteArray,
                                 StringArray, DispatchPtr>;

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

/// One of the library's four classes behind dispatch, with its connection point.
class SWMAIL_API AutomationObject : public DispatchObject {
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

 protected:
  /// Runs `member` with arguments already coerced to their parameters' types; by-reference arguments are
  /// left in `args` with their new values. Failures throw.
  virtual void Call(const MemberInfo& member, std::vector<AutoVariant>& args, AutoVariant& result) = 0;
  /// Raises event `dispid` to every sink, in the order they were advised; each sink sees what the one
  /// before left in the by-reference arguments. A sink's failure does not stop the others.
  void Raise(std::int32_t dispid, std::vector<AutoVariant>& args);

 private:
  bool RefuseOtherThread(ExceptionInfo& error) const;

  const ClassInfo& info_;
  std::thread::id owner_;
  std::vector<std::pair<std::uint32_t, DispatchPtr>> sinks_;
  std::uint32_t nextCookie_ = 1;
};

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
