// The C interface: handles over dispatch objects, variants in library-allocated memory, the thread's last
// error, host objects as tables of C functions, and the self-registration entry points.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "swmail/automation.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/registration.hpp"
#include "swmail/registry.hpp"
#include "swmail/swmail.h"
#include "swmail/typelib.hpp"
#include "typelib/apartment.hpp"

// Lets C callers use the library's objects, and lets the library call objects written in C. A
// handle has its own reference count and shares the object behind it, so several handles can stand
// for one object. Arguments travel from swmail_variant through FromC to AutoVariant and return
// through ToC; CHostObject takes the opposite way for a host's table of functions. Most entry
// points run inside Guarded, which clears the thread's last error and turns exceptions into a
// status. Variants must be initialised before use, because each setter first clears the old
// content according to its type.
struct swmail_object {
  std::atomic<long> references{1};
  swmail::DispatchPtr object;
};

namespace swmail {
namespace {

struct LastError {
  std::int32_t number = 0;
  std::string source;
  std::string description;
};
// One for each thread, so a failure on one thread does not overwrite what another is about to
// read.
thread_local LastError t_lastError;

swmail_status Fail(std::int32_t status, std::int32_t number, std::string source, std::string description) {
  // `status` goes back to the caller while `number` is what swmail_last_error_number reports; the
  // two differ when an error inside a member carries a number of its own.
  t_lastError = {number, std::move(source), std::move(description)};
  return status;
}

swmail_status Fail(std::int32_t status, std::string description) {
  return Fail(status, status, kLibrarySource, std::move(description));
}

// The status of a call that reported `error`: exceptions carry the library's number, others the status.
swmail_status Reported(std::int32_t status, const ExceptionInfo& error) {
  if (status == kSOk)
    return status;
  // For example, a member that throws error 13 returns kDispEException and leaves 13 as the last
  // number, while a refused call has its status in both places.
  return Fail(status, status == kDispEException ? error.number : status,
              error.source.empty() ? kLibrarySource : error.source, error.description);
}

// Runs `body`, turning any exception into a failure of the call.
template <class Body>
swmail_status Guarded(Body&& body) noexcept {
  // Clearing at the start means that a success leaves no old error behind. It also means that a
  // nested library call wipes what an earlier one on this thread had set.
  t_lastError = {};
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(static_cast<std::int32_t>(0x8007000Eu), "Out of memory");
  } catch (...) {
    const CaughtError caught = DescribeCaught(std::current_exception());
    // Creation failures carry a status code as their number; other errors are failures inside.
    const bool isStatus = caught.number < 0;
    // An exception with number 13 returns kDispEException, since a positive number would read as
    // success to a caller that tests the sign. A negative number is returned as it is.
    return Fail(isStatus ? caught.number : kDispEException, caught.number, caught.source, caught.description);
  }
}

swmail_object* NewHandle(DispatchPtr object) {
  // The new handle starts with one reference, which belongs to whoever receives it and is given
  // back with swmail_release.
  auto* handle = new swmail_object;
  handle->object = std::move(object);
  return handle;
}

char* CopyText(const std::string& text) {
  // Allocated with malloc because swmail_variant_clear uses free. The size decides how much is
  // copied, so zero bytes inside the text survive; the added terminator is for C callers and is
  // not counted: "abc" takes 4 bytes and has size 3.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy)
    throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

AutoVariant FromC(const swmail_variant& value) {
  switch (value.vt) {
    case SWMAIL_VT_EMPTY:
      return Empty{};
    case SWMAIL_VT_I2:
      // 16-bit numbers travel in the 32-bit field and just the low half is used: 70000 would
      // arrive as 4464.
      return static_cast<std::int16_t>(value.i4);
    case SWMAIL_VT_I4:
      return value.i4;
    case SWMAIL_VT_R8:
      return value.r8;
    case SWMAIL_VT_BOOL:
      return value.i4 != 0;
    case SWMAIL_VT_BSTR:
      // The length comes from `size`, not from a terminator, so a host that fills the variant
      // itself must set both.
      return value.data ? std::string(static_cast<const char*>(value.data), value.size) : std::string();
    case SWMAIL_VT_BYTES: {
      const auto* bytes = static_cast<const std::uint8_t*>(value.data);
      return bytes ? ByteArray(bytes, bytes + value.size) : ByteArray();
    }
    case SWMAIL_VT_BYTES | SWMAIL_VT_BYREF:
      // Nothing is copied: the host's memory must stay valid and unchanged for as long as the
      // value is in use. Null data gives an empty view whatever the size says.
      return ByteView{{static_cast<const std::uint8_t*>(value.data), value.data ? value.size : 0}};
    case SWMAIL_VT_STRINGS: {
      StringArray strings;
      const auto* texts = static_cast<char* const*>(value.data);
      // A null array is taken as an empty list, and a null entry as an empty string.
      for (std::size_t i = 0; texts && i < value.size; ++i)
        strings.emplace_back(texts[i] ? texts[i] : "");
      return strings;
    }
    case SWMAIL_VT_DISPATCH:
      // Shares the object without touching the count of the handle, which remains the variant's.
      return value.object ? value.object->object : DispatchPtr();
    default:
      ThrowError(kErrTypeMismatch, "a variant of an unknown type (" + std::to_string(value.vt) + ")");
  }
}

// Byte arrays handed out without a copy: the variant points into a `ByteArray` kept here until the variant
// is cleared.
class AdoptedArrays {
 public:
  // One table serves all threads, because a variant may be cleared on another thread than the one
  // that filled it; hence the mutex.
  static AdoptedArrays& Instance() {
    static AdoptedArrays arrays;
    return arrays;
  }
  // Keeps `bytes` (not empty) and returns where they are.
  void* Adopt(ByteArray&& bytes) {
    // Moving a vector hands over its buffer without relocating it, so the address taken here
    // remains right for the moved array and can serve as its key.
    void* data = bytes.data();
    const std::lock_guard lock(mutex_);
    arrays_.emplace(data, std::move(bytes));
    return data;
  }
  // Frees the array at `data`; false when it is not one of these.
  bool Release(void* data) {
    // Declared before the lock and therefore destroyed after it: the bytes are freed once the
    // mutex is open again, and a large array does not hold up other threads.
    ByteArray freed;
    const std::lock_guard lock(mutex_);
    const auto it = arrays_.find(data);
    if (it == arrays_.end())
      return false;
    freed.swap(it->second);
    arrays_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<void*, ByteArray> arrays_;
};

// `value` into `out` (cleared first). Byte arrays are handed over without a copy.
void ToC(AutoVariant value, swmail_variant& out) {
  swmail_variant_clear(&out);
  // An empty array takes the general way below, because it need not have an address of its own to
  // be found by.
  if (auto* bytes = std::get_if<ByteArray>(&value); bytes && !bytes->empty()) {
    out.size = bytes->size();
    out.data = AdoptedArrays::Instance().Adopt(std::move(*bytes));
    // The type is set last. Should Adopt throw, `out` still counts as empty and clearing it frees
    // nothing.
    out.vt = SWMAIL_VT_BYTES;
    return;
  }
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        // Empty has no branch: the clear at the top has already made `out` an empty variant.
        if constexpr (std::is_same_v<T, bool>) {
          swmail_variant_set_bool(&out, held);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          swmail_variant_set_i2(&out, held);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          swmail_variant_set_i4(&out, held);
        } else if constexpr (std::is_same_v<T, double>) {
          swmail_variant_set_r8(&out, held);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.data = CopyText(held);
          out.size = held.size();
          out.vt = SWMAIL_VT_BSTR;
        } else if constexpr (std::is_same_v<T, ByteArray>) {
          if (swmail_variant_set_bytes(&out, held.data(), held.size()) != SWMAIL_S_OK)
            throw std::bad_alloc();
        } else if constexpr (std::is_same_v<T, ByteView>) {
          // A view is copied, since the variant may outlive the memory that was lent to the call.
          if (swmail_variant_set_bytes(&out, held.bytes.data(), held.bytes.size()) != SWMAIL_S_OK)
            throw std::bad_alloc();
        } else if constexpr (std::is_same_v<T, StringArray>) {
          // These pointers serve just for the call; the setter copies each text.
          std::vector<const char*> texts;
          for (const std::string& text : held)
            texts.push_back(text.c_str());
          if (swmail_variant_set_strings(&out, texts.data(), texts.size()) != SWMAIL_S_OK)
            throw std::bad_alloc();
        } else if constexpr (std::is_same_v<T, DispatchPtr>) {
          out.vt = SWMAIL_VT_DISPATCH;
          // Each conversion makes a new handle, so a host cannot tell by comparing handles whether
          // it was given the same object twice.
          out.object = held ? NewHandle(held) : nullptr;
        }
      },
      value);
}

// True when `c` already holds `value`, so that an argument the call left as it was is not written again
// (bytes are compared where they are, without a copy).
bool Holds(const swmail_variant& c, const AutoVariant& value) {
  // Borrowed and owned bytes are compared alike. If the call left a borrowed argument alone, the
  // host's variant goes on pointing to its own memory instead of receiving a copy.
  const std::uint16_t vt = c.vt & ~SWMAIL_VT_BYREF;
  if (vt == SWMAIL_VT_BYTES && VarTypeOf(value) == (kVtUi1 | kVtArray)) {
    const auto bytes = BytesOf(value);
    return c.size == bytes.size() && (bytes.empty() || std::memcmp(c.data, bytes.data(), bytes.size()) == 0);
  }
  // The type counts as well as the value: a 16-bit 5 is not equal to a 32-bit 5, so the variant is
  // then written anew.
  return FromC(c) == value;
}

// A host's object given as a table of C functions.
class CHostObject final : public DispatchObject {
 public:
  // The table is not copied and must outlive the object. `self` is handed back through the table's
  // `release`, if it has one, when the last reference goes.
  CHostObject(const swmail_host_vtable* vtable, void* self) : vtable_(vtable), self_(self) {}
  ~CHostObject() override {
    if (vtable_->release)
      vtable_->release(self_);
  }
  CHostObject(const CHostObject&) = delete;
  void* SelfFor(const swmail_host_vtable* vtable) const noexcept {
    // The table's address serves as the type tag: a host gets its pointer back just for objects
    // made with the very same table, and so does not cast another host's data.
    return vtable == vtable_ ? self_ : nullptr;
  }
  CHostObject& operator=(const CHostObject&) = delete;

  std::int32_t GetIDsOfNames(std::string_view name, std::int32_t& dispid) override {
    if (!vtable_->get_id_of_name)
      return kDispEUnknownName;
    // A string_view need not end in a zero byte, so a terminated copy is made for the C function.
    return vtable_->get_id_of_name(self_, std::string(name).c_str(), &dispid);
  }

  std::int32_t Invoke(std::int32_t dispid, std::uint16_t flags, std::span<AutoVariant> args,
                      AutoVariant& result, ExceptionInfo& error) override {
    if (!vtable_->invoke)
      return kDispEMemberNotFound;
    std::vector<swmail_variant> values(args.size());
    swmail_variant value;
    swmail_variant_init(&value);
    // All variants are initialised before the try block. If a conversion throws halfway, the
    // clean-up below finds the remaining ones empty.
    for (swmail_variant& v : values)
      swmail_variant_init(&v);
    std::int32_t status = kSOk;
    try {
      for (std::size_t i = 0; i < args.size(); ++i)
        ToC(args[i], values[i]);
      // The host gets variants of the library's own making, with bytes and texts copied or
      // adopted, and may replace their content with the setters.
      status = vtable_->invoke(self_, dispid, flags, values.data(), values.size(), &value);
      if (status == kSOk) {
        // Whatever the host left in the arguments is taken back: the caller keeps the by-reference ones.
        for (std::size_t i = 0; i < args.size(); ++i)
          args[i] = FromC(values[i]);
        result = FromC(value);
      } else {
        // The host describes its failure with swmail_set_error on this thread. It has to be read
        // before the variants are cleared, because releasing the last reference to a handle resets
        // the last error.
        error = {status == kDispEException ? t_lastError.number : status,
                 t_lastError.source.empty() ? "host" : t_lastError.source,
                 t_lastError.description.empty() ? "The host's object failed" : t_lastError.description, -1};
      }
    } catch (...) {
      const CaughtError caught = DescribeCaught(std::current_exception());
      error = {caught.number, caught.source, caught.description, -1};
      status = kDispEException;
    }
    // Reached on success, on failure and after an exception, since the host's results have been
    // taken over by value or not at all.
    for (swmail_variant& v : values)
      swmail_variant_clear(&v);
    swmail_variant_clear(&value);
    return status;
  }

 private:
  const swmail_host_vtable* vtable_;
  void* self_;
};

std::string GuidText(const swmail_guid& guid) {
  // The text has 38 characters and a terminator. Digits are upper case and padded with zeros, so a
  // first field of 0x1A is written 0000001A.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1,
                guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

// Written just as GuidText writes them, because DllGetClassObject compares the texts character by
// character.
constexpr const char* kIUnknown = "{00000000-0000-0000-C000-000000000046}";
constexpr const char* kIClassFactory = "{00000001-0000-0000-C000-000000000046}";

// What DllGetClassObject hands out as an untyped pointer. It has a single owner and no reference
// count; swmail_class_release deletes it.
struct ClassObject {
  const ClassInfo* info;
};

// Clears `value` and gives it the type `vt`, for a setter to fill in; false (and nothing done) for a null
// `value`.
bool Reset(swmail_variant* value, std::uint16_t vt) {
  if (!value)
    return false;
  // Clearing reads the old type to know what to free, so a variant in fresh memory must have gone
  // through swmail_variant_init.
  swmail_variant_clear(value);
  value->vt = vt;
  return true;
}

// Runs `call` on the connection point of `object` and reports its status; E_NOINTERFACE for an object
// without events.
template <class Call>
swmail_status OnEventSource(swmail_object& object, Call&& call) {
  return Guarded([&] {
    // A host's object is no AutomationObject and cannot be a source, though it can be a sink.
    auto* source = dynamic_cast<AutomationObject*>(object.object.get());
    if (!source)
      return Fail(SWMAIL_E_NOINTERFACE, "The object raises no events");
    ExceptionInfo error;
    return Reported(call(*source, error), error);
  });
}

}  // namespace
}  // namespace swmail

using namespace swmail;

extern "C" {

void swmail_variant_init(swmail_variant* value) {
  // Frees nothing: meant for memory that holds no value yet. On a variant in use it would lose
  // what that owns.
  if (value)
    *value = swmail_variant{};
}

void swmail_variant_clear(swmail_variant* value) {
  if (!value)
    return;
  // Each text is an allocation of its own and goes before the array that points to it. Null
  // entries, left by a copy that broke off, do no harm to free.
  if (value->vt == SWMAIL_VT_STRINGS && value->data) {
    auto** texts = static_cast<char**>(value->data);
    for (std::size_t i = 0; i < value->size; ++i)
      std::free(texts[i]);
  }
  // Adopted bytes belong to a vector and must not reach free; once Release has dropped them, the
  // null pointer makes the free below do nothing.
  if (value->vt == SWMAIL_VT_BYTES && AdoptedArrays::Instance().Release(value->data))
    value->data = nullptr;
  // Types are compared whole, so bytes marked SWMAIL_VT_BYREF match none of these and stay with
  // their owner.
  if (value->vt == SWMAIL_VT_BSTR || value->vt == SWMAIL_VT_BYTES || value->vt == SWMAIL_VT_STRINGS)
    std::free(value->data);
  if (value->vt == SWMAIL_VT_DISPATCH && value->object)
    swmail_release(value->object);
  *value = swmail_variant{};
}

void swmail_variant_set_i2(swmail_variant* value, int16_t number) {
  if (Reset(value, SWMAIL_VT_I2))
    value->i4 = number;
}

void swmail_variant_set_i4(swmail_variant* value, int32_t number) {
  if (Reset(value, SWMAIL_VT_I4))
    value->i4 = number;
}

void swmail_variant_set_r8(swmail_variant* value, double number) {
  if (Reset(value, SWMAIL_VT_R8))
    value->r8 = number;
}

void swmail_variant_set_bool(swmail_variant* value, int truth) {
  // Any nonzero `truth` is stored as -1, automation's True.
  if (Reset(value, SWMAIL_VT_BOOL))
    value->i4 = truth ? -1 : 0;
}

swmail_status swmail_variant_set_string(swmail_variant* value, const char* text) {
  if (!value)
    return SWMAIL_E_POINTER;
  return Guarded([&] {
    swmail_variant_clear(value);
    // A null text is stored as an empty string; otherwise the text ends at its first zero byte.
    const std::string copy = text ? text : "";
    value->data = CopyText(copy);
    value->size = copy.size();
    value->vt = SWMAIL_VT_BSTR;
    return SWMAIL_S_OK;
  });
}

swmail_status swmail_variant_set_bytes(swmail_variant* value, const void* bytes, size_t size) {
  if (!value || (!bytes && size))
    return SWMAIL_E_POINTER;
  swmail_variant_clear(value);
  // At least one byte is requested, because malloc may answer a request for none with null, which
  // would look like a lack of memory.
  void* copy = std::malloc(size ? size : 1);
  if (!copy)
    return Fail(static_cast<std::int32_t>(0x8007000Eu), "Out of memory");
  if (size)
    std::memcpy(copy, bytes, size);
  value->vt = SWMAIL_VT_BYTES;
  value->data = copy;
  value->size = size;
  return SWMAIL_S_OK;
}

swmail_status swmail_variant_set_strings(swmail_variant* value, const char* const* texts, size_t count) {
  if (!value || (!texts && count))
    return SWMAIL_E_POINTER;
  return Guarded([&] {
    swmail_variant_clear(value);
    auto** copy = static_cast<char**>(std::calloc(count ? count : 1, sizeof(char*)));
    if (!copy)
      throw std::bad_alloc();
    // The zeroed array is attached to the variant before its texts are copied. If a copy fails,
    // clearing the variant still frees the texts made so far.
    value->vt = SWMAIL_VT_STRINGS;
    value->data = copy;
    value->size = count;
    for (std::size_t i = 0; i < count; ++i)
      copy[i] = CopyText(texts[i] ? texts[i] : "");
    return SWMAIL_S_OK;
  });
}

swmail_status swmail_variant_borrow_bytes(swmail_variant* value, const void* bytes, size_t size) {
  if (!value || (!bytes && size))
    return SWMAIL_E_POINTER;
  swmail_variant_clear(value);
  // The mark keeps swmail_variant_clear from freeing the memory. The caller must keep it alive and
  // unchanged while the variant is in use.
  value->vt = SWMAIL_VT_BYTES | SWMAIL_VT_BYREF;
  value->data = const_cast<void*>(bytes);
  value->size = size;
  return SWMAIL_S_OK;
}

void swmail_variant_set_object(swmail_variant* value, swmail_object* object) {
  if (!Reset(value, SWMAIL_VT_DISPATCH))
    return;
  // The variant takes a reference of its own, so the caller still has to release the one it holds.
  value->object = object;
  if (object)
    swmail_add_ref(object);
}

swmail_status swmail_variant_change_type(swmail_variant* target, const swmail_variant* source, uint16_t vt) {
  if (!target || !source)
    return SWMAIL_E_POINTER;
  return Guarded([&] {
    AutoVariant out;
    // The source is read completely before ToC clears the target, so both may be the same variant.
    // On failure the target is left alone.
    const std::int32_t status = ChangeType(FromC(*source), vt, out);
    if (status != kSOk)
      return Fail(status, "The value cannot be converted to type " + std::to_string(vt));
    ToC(out, *target);
    return SWMAIL_S_OK;
  });
}

swmail_status swmail_create(const char* progid_or_clsid, swmail_object** object) {
  if (!progid_or_clsid || !object)
    return SWMAIL_E_POINTER;
  *object = nullptr;
  return Guarded([&] {
    *object = NewHandle(CreateObject(progid_or_clsid));
    return SWMAIL_S_OK;
  });
}

swmail_status swmail_get_id_of_name(swmail_object* object, const char* name, int32_t* dispid) {
  if (!object || !name || !dispid)
    return SWMAIL_E_POINTER;
  return Guarded([&] {
    const std::int32_t status = object->object->GetIDsOfNames(name, *dispid);
    if (status != kSOk)
      return Fail(status, std::string("No member is called ") + name);
    return SWMAIL_S_OK;
  });
}

swmail_status swmail_invoke(swmail_object* object, int32_t dispid, uint16_t flags, swmail_variant* args,
                            size_t count, swmail_variant* result) {
  if (!object || (!args && count))
    return SWMAIL_E_POINTER;
  return Guarded([&] {
    // Declared first and so destroyed last: objects released during the call, by event handlers
    // for instance, are kept until the results have been written to the host's variants.
    const typelib::Apartment::Call call;
    std::vector<AutoVariant> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      values.push_back(FromC(args[i]));
    AutoVariant value;
    ExceptionInfo error;
    const std::int32_t status = object->object->Invoke(dispid, flags, values, value, error);
    if (status != kSOk)
      return Reported(status, error);
    for (std::size_t i = 0; i < count; ++i) {
      // Unchanged arguments are not rewritten, so their pointers and handles stay valid for the
      // host. After a failure this point is not reached, and neither the arguments nor `result`
      // change.
      if (!Holds(args[i], values[i]))
        ToC(std::move(values[i]), args[i]);
    }
    if (result)
      ToC(std::move(value), *result);
    return SWMAIL_S_OK;
  });
}

swmail_status swmail_advise(swmail_object* object, swmail_object* sink, uint32_t* cookie) {
  if (!object || !sink || !cookie)
    return SWMAIL_E_POINTER;
  return OnEventSource(*object, [&](AutomationObject& source, ExceptionInfo& error) {
    // The source shares the object behind the sink's handle, so the host may release that handle
    // after connecting.
    return source.Advise(sink->object, *cookie, error);
  });
}

swmail_status swmail_unadvise(swmail_object* object, uint32_t cookie) {
  if (!object)
    return SWMAIL_E_POINTER;
  return OnEventSource(*object, [&](AutomationObject& source, ExceptionInfo& error) {
    return source.Unadvise(cookie, error);
  });
}

void swmail_add_ref(swmail_object* object) {
  if (object)
    ++object->references;
}

swmail_status swmail_release(swmail_object* object) {
  if (!object)
    return SWMAIL_E_POINTER;
  if (--object->references != 0)
    return SWMAIL_S_OK;
  // The object is taken out and the handle deleted first, since the object may live on: a call
  // still running, or another thread that owns it, can delay its end. The handle is invalid after
  // this in either case.
  DispatchPtr held = std::move(object->object);
  delete object;
  return Guarded([&] {
    ReleaseObject(std::move(held));
    return SWMAIL_S_OK;
  });
}

void swmail_set_error(int32_t number, const char* source, const char* description) {
  // A host's function calls this just before it returns a failure; a guarded library call made in
  // between would clear it again.
  t_lastError = {number, source ? source : "", description ? description : ""};
}

swmail_object* swmail_host_object(const swmail_host_vtable* vtable, void* self) {
  if (!vtable)
    return nullptr;
  try {
    return NewHandle(std::make_shared<CHostObject>(vtable, self));
  } catch (...) {
    return nullptr;
  }
}

void* swmail_host_self(swmail_object* object, const swmail_host_vtable* vtable) {
  if (!object)
    return nullptr;
  const auto* host = dynamic_cast<const CHostObject*>(object->object.get());
  return host ? host->SelfFor(vtable) : nullptr;
}

size_t swmail_pump(void) {
  try {
    // Handlers run inside this scope, so what they release is dropped when the pump is done and
    // not under an object still raising its event.
    const typelib::Apartment::Call call;
    return EventLoop::ForThisThread().PumpOnce();
  } catch (...) {
    return 0;
  }
}

size_t swmail_run_until(int64_t milliseconds) {
  try {
    const typelib::Apartment::Call call;
    EventLoop& loop = EventLoop::ForThisThread();
    const auto deadline = EventLoop::Clock::now() + std::chrono::milliseconds(milliseconds);
    // Pumped once before the clock is looked at, so that zero milliseconds still gives the loop a
    // turn. After that each event adds one: a first pump of 2 and three more give 5. The loop also
    // ends early when RunOneUntil returns false.
    std::size_t ran = loop.PumpOnce();
    while (EventLoop::Clock::now() < deadline && loop.RunOneUntil(deadline))
      ++ran;
    return ran;
  } catch (...) {
    return 0;
  }
}

int32_t swmail_last_error_number(void) {
  return t_lastError.number;
}

const char* swmail_last_error_source(void) {
  // Points into the thread's last error, so the text must be copied before the next library call
  // on this thread.
  return t_lastError.source.c_str();
}

const char* swmail_last_error_description(void) {
  return t_lastError.description.c_str();
}

const char* swmail_typelib_json(void) {
  // Built on the first call and kept, so the pointer stays valid and is the same for all callers.
  static const std::string json = TypeLibraryJson();
  return json.c_str();
}

swmail_status swmail_guid_parse(const char* text, swmail_guid* guid) {
  if (!text || !guid)
    return SWMAIL_E_POINTER;
  std::string body = text;
  // Braces are optional but must come as a pair: 38 characters with them, 36 without.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}')
    body = body.substr(1, 36);
  unsigned parts[11];
  int used = 0;
  if (body.size() != 36 ||
      std::sscanf(body.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &parts[0], &parts[1], &parts[2],
                  &parts[3], &parts[4], &parts[5], &parts[6], &parts[7], &parts[8], &parts[9], &parts[10],
                  &used) != 11 ||
      used != 36)
    return Fail(SWMAIL_E_INVALIDARG, std::string("Not a GUID: ") + text);
  guid->data1 = parts[0];
  guid->data2 = static_cast<std::uint16_t>(parts[1]);
  guid->data3 = static_cast<std::uint16_t>(parts[2]);
  // The last eight fields are single bytes, read in the order in which they are written.
  for (int i = 0; i < 8; ++i)
    guid->data4[i] = static_cast<std::uint8_t>(parts[3 + i]);
  return SWMAIL_S_OK;
}

swmail_status DllRegisterServer(void) {
  return Guarded([] {
    try {
      Registry registry(Registry::DefaultPath());
      RegisterServer(registry, LoadedLibraryPath());
    } catch (const Error& e) {
      // Registration failures share one status, as callers of this entry point expect, while the
      // last error keeps the real number and text. Other exceptions are left to Guarded.
      return Fail(kSelfRegEClass, e.Number(), e.Source(), e.Description());
    }
    return SWMAIL_S_OK;
  });
}

swmail_status DllUnregisterServer(void) {
  return Guarded([] {
    try {
      Registry registry(Registry::DefaultPath());
      UnregisterServer(registry);
    } catch (const Error& e) {
      // Reported in the same way as a failed registration.
      return Fail(kSelfRegEClass, e.Number(), e.Source(), e.Description());
    }
    return SWMAIL_S_OK;
  });
}

swmail_status DllGetClassObject(const swmail_guid* clsid, const swmail_guid* iid, void** class_object) {
  if (!clsid || !iid || !class_object)
    return SWMAIL_E_POINTER;
  *class_object = nullptr;
  return Guarded([&] {
    // Classes are looked up by the text form of the identifier, so the binary one is converted
    // first.
    const ClassInfo* info = FindClass(GuidText(*clsid));
    if (!info)
      return Fail(SWMAIL_CLASS_E_CLASSNOTAVAILABLE, "This library has no class " + GuidText(*clsid));
    const std::string wanted = GuidText(*iid);
    if (wanted != kIUnknown && wanted != kIClassFactory)
      return Fail(SWMAIL_E_NOINTERFACE, "A class object offers IUnknown and IClassFactory, not " + wanted);
    *class_object = new ClassObject{info};
    // A class object counts as live, so DllCanUnloadNow answers no while a host holds one. It is
    // counted after the allocation, which may throw.
    AddLiveObject(1);
    return SWMAIL_S_OK;
  });
}

swmail_status DllCanUnloadNow(void) {
  return LiveObjectCount() == 0 ? SWMAIL_S_OK : SWMAIL_S_FALSE;
}

swmail_status swmail_class_create_instance(void* class_object, swmail_object** object) {
  if (!class_object || !object)
    return SWMAIL_E_POINTER;
  *object = nullptr;
  return Guarded([&] {
    *object = NewHandle(CreateInstance(*static_cast<ClassObject*>(class_object)->info));
    return SWMAIL_S_OK;
  });
}

void swmail_class_release(void* class_object) {
  if (!class_object)
    return;
  delete static_cast<ClassObject*>(class_object);
  // Undoes the count made in DllGetClassObject; a null pointer returns earlier and leaves the
  // count alone.
  AddLiveObject(-1);
}

}  // extern "C"
