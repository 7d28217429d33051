// Dispatch of the four classes: member lookup, argument coercion, by-reference write-back and events.
#include "swmail/automation.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "swmail/error.hpp"
#include "swmail/text.hpp"
#include "typelib/apartment.hpp"

namespace swmail {
namespace {

// Turns calls by dispid or name into typed member calls on objects that belong to one thread.
// Invoke checks thread, member, argument count and re-entry, converts the arguments with
// ChangeType into a list of its own, lets the class's Call do the work, and copies results back to
// the caller on success. Advise and Unadvise maintain the sinks that Raise calls. Invoke and Raise
// both open an Apartment::Call, so releases made meanwhile wait for the outermost call. The
// constructor and destructor count live objects here, and AddLiveObject lets other code join the
// count.
std::atomic<long> g_liveObjects{0};

// A text as a number, as automation reads it: optional spaces and sign, decimal digits, a fraction.
std::optional<double> ParseNumber(std::string_view text) {
  text = TrimmedText(text);
  // std::from_chars takes no plus sign, so it is removed first. The parse must then use the text
  // to its end: "+12.5" gives 12.5, while "12x", an empty text and "inf" give nullopt.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::string NumberText(double value) {
  char text[32];
  // Fifteen significant digits hide the noise of binary fractions: 0.1 + 0.2 is written as 0.3.
  // The longest results, such as -1.23456789012345e-308, have 22 characters and fit the buffer.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// The value as a double, for the numeric targets; nullopt when it has no numeric reading.
std::optional<double> AsNumber(const AutoVariant& value) {
  // Empty counts as 0 and True as -1, which is how automation stores True. The words True and
  // False are tried before the digits; arrays and objects have no numeric reading.
  if (std::holds_alternative<Empty>(value))
    return 0.0;
  if (const bool* b = std::get_if<bool>(&value))
    return *b ? -1.0 : 0.0;
  if (const auto* i2 = std::get_if<std::int16_t>(&value))
    return *i2;
  if (const auto* i4 = std::get_if<std::int32_t>(&value))
    return *i4;
  if (const double* r8 = std::get_if<double>(&value))
    return *r8;
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (EqualsIgnoreCase(TrimmedText(*text), "True"))
      return -1.0;
    if (EqualsIgnoreCase(TrimmedText(*text), "False"))
      return 0.0;
    return ParseNumber(*text);
  }
  return std::nullopt;
}

// Rounds half to even, as automation does when it turns a fraction into a whole number.
template <class Int>
std::int32_t ToWhole(double number, AutoVariant& out) {
  const double rounded = std::nearbyint(number);
  // The negated test also turns away NaN, for which both comparisons are false. Rounding comes
  // before the range check: for a 16-bit target 2.5 gives 2 and 3.5 gives 4, but 32767.5 becomes
  // 32768 and overflows.
  if (!(rounded >= std::numeric_limits<Int>::min() && rounded <= std::numeric_limits<Int>::max()))
    return kDispEOverflow;
  out = static_cast<Int>(rounded);
  return kSOk;
}

}  // namespace

std::uint16_t VarTypeOf(const AutoVariant& value) noexcept {
  // The case numbers are the positions of the alternatives in AutoVariant, so reordering that type
  // means renumbering here. Owned bytes (6) and a view of bytes (9) report the same type, which
  // lets either be passed where an array of Byte is wanted.
  switch (value.index()) {
    case 1:
      return kVtBool;
    case 2:
      return kVtI2;
    case 3:
      return kVtI4;
    case 4:
      return kVtR8;
    case 5:
      return kVtBstr;
    case 6:
      return kVtUi1 | kVtArray;
    case 7:
      return kVtBstr | kVtArray;
    case 8:
      return kVtDispatch;
    case 9:
      return kVtUi1 | kVtArray;
    default:
      return kVtEmpty;
  }
}

bool ByteView::operator==(const ByteView& other) const noexcept {
  // Compares contents, not addresses: two views of different memory are equal when their bytes
  // are.
  return std::equal(bytes.begin(), bytes.end(), other.bytes.begin(), other.bytes.end());
}

std::span<const std::uint8_t> BytesOf(const AutoVariant& value) noexcept {
  // The span points into the value or the memory it views, so it holds only while both stay
  // unchanged. A value without bytes gives an empty span, the same as an empty array does.
  if (const auto* owned = std::get_if<ByteArray>(&value))
    return *owned;
  if (const auto* view = std::get_if<ByteView>(&value))
    return view->bytes;
  return {};
}

ByteArray& OwnBytes(AutoVariant& value) {
  // A view is replaced by a copy of its bytes, so the caller may write to the result without
  // touching the memory that was lent. The copy is complete before the assignment ends the view.
  if (const auto* view = std::get_if<ByteView>(&value))
    value = ByteArray(view->bytes.begin(), view->bytes.end());
  if (auto* owned = std::get_if<ByteArray>(&value))
    return *owned;
  ThrowError(kErrTypeMismatch, "an array of Byte was expected");
}

std::int32_t ChangeType(const AutoVariant& value, std::uint16_t vt, AutoVariant& out) {
  // An equal type is copied as it is, so a ByteView stays a view and its bytes are not copied. The
  // cases below therefore see just those values whose type differs from `vt`.
  if (vt == kVtVariant || vt == VarTypeOf(value)) {
    out = value;
    return kSOk;
  }
  const bool empty = std::holds_alternative<Empty>(value);
  switch (vt) {
    case kVtEmpty:
      out = Empty{};
      return kSOk;
    case kVtI2:
    case kVtI4:
    case kVtR8: {
      // All three numeric targets go through double: the text "2.5" becomes 2.5 as kVtR8 and 2 as
      // kVtI4. Text that is no number is a type mismatch, whereas a number too large for the
      // target is an overflow.
      const auto number = AsNumber(value);
      if (!number)
        return kDispETypeMismatch;
      if (vt == kVtR8) {
        out = *number;
        return kSOk;
      }
      return vt == kVtI2 ? ToWhole<std::int16_t>(*number, out) : ToWhole<std::int32_t>(*number, out);
    }
    case kVtBool: {
      const auto number = AsNumber(value);
      if (!number)
        return kDispETypeMismatch;
      out = *number != 0;
      return kSOk;
    }
    case kVtBstr:
      if (empty) {
        out = std::string();
      } else if (const bool* b = std::get_if<bool>(&value)) {
        out = std::string(*b ? "True" : "False");
      } else if (const auto number = AsNumber(value); number && !std::holds_alternative<std::string>(value)) {
        out = NumberText(*number);
      } else {
        return kDispETypeMismatch;
      }
      return kSOk;
    case kVtDispatch:
      // Objects and arrays are made from nothing but Empty, which gives a null object or an array
      // without elements. This is how an omitted optional argument gets a value of its parameter's
      // type when it is passed as Empty.
      if (!empty)
        return kDispETypeMismatch;
      out = DispatchPtr();
      return kSOk;
    case kVtUi1 | kVtArray:
      if (!empty)
        return kDispETypeMismatch;
      out = ByteArray();
      return kSOk;
    case kVtBstr | kVtArray:
      if (!empty)
        return kDispETypeMismatch;
      out = StringArray();
      return kSOk;
    default:
      return kDispETypeMismatch;
  }
}

DispatchObject::~DispatchObject() = default;

AutomationObject::AutomationObject(const ClassInfo& info)
    : info_(info), owner_(std::this_thread::get_id()), apartment_(typelib::Apartment::ForThisThread()) {
  // The apartment holds a plain pointer, which the destructor must take out again. The object in
  // turn shares ownership of the apartment, so that is still there for Remove after the thread has
  // ended.
  apartment_->Add(this);
  ++g_liveObjects;
}

AutomationObject::~AutomationObject() {
  apartment_->Remove(this);
  --g_liveObjects;
}

void AutomationObject::EndWithThread() noexcept {
  // The flag is set before anything is dropped, because dropping a sink can run host code that
  // calls back; such a call is then refused. The swap empties `sinks_` before the sinks themselves
  // are destroyed.
  ended_ = true;
  DropWrapped();
  std::vector<std::pair<std::uint32_t, DispatchPtr>>().swap(sinks_);
}

bool AutomationObject::MayRunDuringCall(const MemberInfo&) const noexcept {
  return false;
}

bool AutomationObject::RefuseReentry(const MemberInfo& member, ExceptionInfo& error) const {
  // `running_` is null while no method or property write is at work. Property reads get through,
  // so an event handler can look at the object that raised the event but cannot start a second
  // operation on it unless MayRunDuringCall allows the member.
  if (!running_ || member.kind == MemberKind::PropertyGet || MayRunDuringCall(member))
    return false;
  error = {kRpcECallRejected, kLibrarySource,
           std::string("The ") + info_.name + " object is busy with " + running_->name + ": " + member.name +
               " cannot run until " + running_->name + " has returned, and was refused",
           -1};
  return true;
}

bool AutomationObject::RefuseOtherThread(ExceptionInfo& error) const {
  // The ended state is tested first, so a caller on any thread learns that the object is finished
  // rather than that it chose the wrong thread.
  if (ended_) {
    error = {kRpcEWrongThread, kLibrarySource,
             std::string("The ") + info_.name + " object ended with the thread that created it", -1};
    return true;
  }
  if (OnOwnerThread())
    return false;
  error = {kRpcEWrongThread, kLibrarySource,
           std::string("The ") + info_.name +
               " object belongs to the thread that created it; it cannot be called from another thread",
           -1};
  return true;
}

std::int32_t AutomationObject::GetIDsOfNames(std::string_view name, std::int32_t& dispid) {
  const MemberInfo* member = FindMember(info_.defaultInterface, name);
  if (!member)
    return kDispEUnknownName;
  dispid = member->dispid;
  return kSOk;
}

// Cheap refusals come first, and `args` and `result` are not written until the member has returned
// normally. A failed call therefore leaves the caller's values as they were and explains itself in
// `error`.
std::int32_t AutomationObject::Invoke(std::int32_t dispid, std::uint16_t flags, std::span<AutoVariant> args,
                                      AutoVariant& result, ExceptionInfo& error) {
  error = {};
  if (RefuseOtherThread(error))
    return kRpcEWrongThread;
  const MemberInfo* member = nullptr;
  bool known = false;
  for (const MemberInfo& candidate : info_.defaultInterface.members) {
    if (candidate.dispid != dispid)
      continue;
    // Reading and writing a property can share one dispid, so the search goes on until the kind
    // fits `flags` too. `known` remembers that the dispid exists and picks the message.
    known = true;
    if (flags & static_cast<std::uint16_t>(candidate.kind)) {
      member = &candidate;
      break;
    }
  }
  if (!member) {
    error = {
        kDispEMemberNotFound, kLibrarySource,
        std::string(known ? "The member cannot be called that way on " : "No such member on ") + info_.name,
        -1};
    return kDispEMemberNotFound;
  }
  std::size_t required = 0;
  for (const ParamInfo& param : member->params)
    required += param.optional ? 0 : 1;
  // Optional parameters may be left out at the end: with three parameters, one of them optional,
  // two or three arguments are accepted.
  if (args.size() < required || args.size() > member->params.size()) {
    error = {kDispEBadParamCount, kLibrarySource,
             std::string(member->name) + " takes " + std::to_string(member->params.size()) +
                 " arguments, not " + std::to_string(args.size()),
             -1};
    return kDispEBadParamCount;
  }
  if (RefuseReentry(*member, error))
    return kRpcECallRejected;
  // One slot for each parameter, so that Call can index them all; those beyond the given arguments
  // stay Empty. Conversion writes here and not to `args`, since a later argument may still fail.
  std::vector<AutoVariant> values(member->params.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::int32_t status = ChangeType(args[i], member->params[i].type.vt, values[i]);
    if (status != kSOk) {
      error = {status, kLibrarySource,
               std::string("Argument ") + member->params[i].name + " of " + member->name +
                   (status == kDispEOverflow ? " is out of range" : " has the wrong type"),
               static_cast<std::int32_t>(i)};
      return status;
    }
  }
  AutoVariant value;
  const typelib::Apartment::Call call;
  // Keeps the object for the call: a handler of its events may drop the host's last reference meanwhile.
  const auto self = shared_from_this();
  // A member that MayRunDuringCall allows can run inside another, so the outer one is put back on
  // both ways out. Without that in the catch block, one failed call would leave the object busy
  // for good.
  const MemberInfo* const outer = running_;
  if (member->kind != MemberKind::PropertyGet)
    running_ = member;
  try {
    Call(*member, values, value);
    running_ = outer;
  } catch (...) {
    running_ = outer;
    const CaughtError caught = DescribeCaught(std::current_exception());
    error = {caught.number, caught.source, caught.description, -1};
    return kDispEException;
  }
  // By-reference arguments return in the form the call left them, often with the parameter's type:
  // the text "5" given for a kVtI4 parameter comes back as the number 5. The others keep what the
  // caller passed.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (member->params[i].byRef)
      args[i] = std::move(values[i]);
  }
  result = std::move(value);
  return kSOk;
}

std::int32_t AutomationObject::Advise(DispatchPtr sink, std::uint32_t& cookie, ExceptionInfo& error) {
  error = {};
  if (RefuseOtherThread(error))
    return kRpcEWrongThread;
  if (!info_.events.iid) {
    error = {kENoInterface, kLibrarySource, std::string(info_.name) + " raises no events", -1};
    return kENoInterface;
  }
  if (!sink) {
    error = {kEPointer, kLibrarySource, "No sink object was given", -1};
    return kEPointer;
  }
  // Cookies count upwards instead of reusing a free place, so a cookie already given to Unadvise
  // does not name the next sink.
  cookie = nextCookie_++;
  sinks_.emplace_back(cookie, std::move(sink));
  return kSOk;
}

std::int32_t AutomationObject::Unadvise(std::uint32_t cookie, ExceptionInfo& error) {
  error = {};
  if (RefuseOtherThread(error))
    return kRpcEWrongThread;
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->first == cookie) {
      sinks_.erase(it);
      return kSOk;
    }
  }
  error = {kEInvalidArg, kLibrarySource, "No connection has that cookie", -1};
  return kEInvalidArg;
}

void AutomationObject::Raise(std::int32_t dispid, std::vector<AutoVariant>& args) {
  const typelib::Apartment::Call call(false);
  // As a connection point keeps its own reference while it fires: a sink may drop the host's last one, and
  // the object, still at work once the event has returned, ends when the outermost call returns.
  auto self = shared_from_this();
  // A sink may unadvise (itself or another) while it runs: work on a copy of the list.
  const auto sinks = sinks_;
  // A failing handler does not keep the others from being called. The first failure is remembered
  // and thrown after the last sink, so the member that raised the event sees it.
  std::optional<Error> failure;
  for (const auto& [cookie, sink] : sinks) {
    AutoVariant ignored;
    ExceptionInfo error;
    const std::int32_t status =
        sink->Invoke(dispid, static_cast<std::uint16_t>(MemberKind::Method), args, ignored, error);
    if (status != kSOk && !failure)
      failure = SinkFailure(dispid, status, error);
  }
  // A count of one means that the sinks dropped all other references. Letting `self` go here would
  // destroy the object under the member still running on it, so the apartment takes it over;
  // `call` ensures that the depth is above zero, without which Keep would drop it.
  if (self.use_count() == 1)
    apartment_->Keep(std::move(self));
  if (failure)
    throw *failure;
}

Error AutomationObject::SinkFailure(std::int32_t dispid, std::int32_t status,
                                    const ExceptionInfo& error) const {
  const char* name = "event";
  for (const MemberInfo& event : info_.events.members) {
    if (event.dispid == dispid)
      name = event.name;
  }
  const std::string description =
      error.description.empty() ? "failed (status " + std::to_string(status) + ")" : error.description;
  // With kDispEException the handler's own number is in `error`; with any other status the status
  // is the number.
  return Error(status == kDispEException ? error.number : status,
               error.source.empty() ? std::string(kLibrarySource) : error.source,
               std::string("The handler of ") + name + " failed: " + description);
}

void ReleaseObject(DispatchPtr object) {
  auto* own = dynamic_cast<AutomationObject*>(object.get());
  // A null pointer or a host's object has no apartment: the reference is dropped on this thread
  // when the parameter goes out of scope.
  if (!own)
    return;
  own->apartment_->Release(std::move(object));
}

long LiveObjectCount() noexcept {
  return g_liveObjects.load();
}

void AddLiveObject(long delta) noexcept {
  // For things that are no AutomationObject but must still keep the library loaded; each +1 needs
  // its -1.
  g_liveObjects += delta;
}

AutoVariant CallByName(DispatchObject& object, std::string_view name, MemberKind kind,
                       std::vector<AutoVariant> args) {
  std::int32_t dispid = 0;
  if (object.GetIDsOfNames(name, dispid) != kSOk)
    throw Error(kDispEUnknownName, kLibrarySource, "The host's object has no member " + std::string(name));
  AutoVariant result;
  ExceptionInfo error;
  const std::int32_t status = object.Invoke(dispid, static_cast<std::uint16_t>(kind), args, result, error);
  // An exception passes on with the number, source and text that the object gave. Any other status
  // becomes the number itself. `args` is this function's own copy, so by-reference results are not
  // seen by the caller.
  if (status == kDispEException)
    throw Error(error.number, error.source, error.description);
  if (status != kSOk)
    throw Error(status, kLibrarySource,
                "The host's object failed in " + std::string(name) +
                    (error.description.empty() ? "" : ": " + error.description));
  return result;
}

AutoVariant ToAutoVariant(const Variant& value) {
  return std::visit([](const auto& held) -> AutoVariant { return held; }, value);
}

Variant ToVariant(const AutoVariant& value) {
  return std::visit(
      [](const auto& held) -> Variant {
        using T = std::decay_t<decltype(held)>;
        // Decided at compile time for each alternative. A Variant has no borrowed form, so a view
        // is copied into an array of its own.
        if constexpr (std::is_same_v<T, StringArray> || std::is_same_v<T, DispatchPtr>)
          ThrowError(kErrTypeMismatch, "an array of String or an object cannot be used here");
        else if constexpr (std::is_same_v<T, ByteView>)
          return ByteArray(held.bytes.begin(), held.bytes.end());
        else
          return held;
      },
      value);
}

}  // namespace swmail
