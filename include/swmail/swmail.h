/* SWMail: the C interface to the four automation classes, for hosts and scripts that do not compile
 * against the C++ headers (the Python package is built on it).
 *
 * Objects. `swmail_create` makes an object by ProgID ("SWMail.CSyncClient", looked up in the registry's
 * classes root, so the classes must be registered: `swmail register` or `DllRegisterServer`) or by class ID
 * ("{FF79E6C8-...}", this library's classes directly). An object is called late-bound:
 * `swmail_get_id_of_name` finds a member's dispatch identifier (letter case ignored), `swmail_invoke` calls
 * it with a kind (SWMAIL_METHOD, SWMAIL_PROPERTYGET ...; for a put the new value is the last argument) and
 * arguments in declaration order. Arguments are coerced to their parameters' types; after the call the
 * arguments that the member takes by reference hold their new values (`swmail typelib` lists which they are).
 *
 * Values. A `swmail_variant` holds one value. Texts are UTF-8 and byte arrays raw bytes, both in memory
 * the library allocates: make them with the swmail_variant_set_* helpers and free them with
 * `swmail_variant_clear` (which the library also calls on a by-reference argument before it writes the new
 * value). Results are variants the caller clears.
 *
 * Errors. Every call returns an automation status code: 0 (SWMAIL_S_OK) for success, negative for a
 * failure. The thread's last failure is described by `swmail_last_error_number`, `_source` and
 * `_description`; for SWMAIL_DISP_E_EXCEPTION (a failure inside the member) they carry the library's own
 * error number, source and description.
 *
 * Host objects. A host supplies its own object (an event sink, or the settings object that `CMail.Settings`
 * takes, or a combo box) as a table of C functions: `swmail_host_object` wraps it. The library calls
 * `get_id_of_name` and `invoke` on it as it would call a dispatch object; an event sink receives events by
 * their dispatch identifiers and may change the by-reference arguments in place (through the helpers).
 *
 * Events. A sink that returns a failure fails the event. Where the object uses the sink's answer
 * (`OnConnectRequest`, `OnSink`, `OnSource` of the server) that step fails: the connection is declined,
 * the client is told that its put was not taken, a get is not answered; `OnError` says why, with the
 * description the sink gave through `swmail_set_error`. A by-reference argument left with a value of
 * another type (a text where bytes are wanted) is such a failure too. The failures of the other events'
 * sinks change nothing. While a method or property put of an object runs, its sinks may read its
 * properties, but another method or put on it fails with SWMAIL_RPC_E_CALL_REJECTED, and the running call
 * goes on (`CMail.StopTest` may be called then). A sink may release the last reference to the object
 * raising the event: the object ends when the outermost call of this interface on its thread returns.
 *
 * Threads. An object belongs to the thread that created it; calls from another thread fail with
 * SWMAIL_RPC_E_WRONG_THREAD, but `swmail_release` works from any thread: the object then ends on its own
 * thread, from that thread's event loop. When the thread ends (other than the process's main thread), its
 * objects end with it: their sockets are closed, and every call on what is left fails with
 * SWMAIL_RPC_E_WRONG_THREAD until it is released. The caller runs its thread's event loop with `swmail_pump`
 * or `swmail_run_until`, so that the sync objects' notifications and events arrive.
 */
#ifndef SWMAIL_SWMAIL_H
#define SWMAIL_SWMAIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWMAIL_C_API __attribute__((visibility("default")))

typedef int32_t swmail_status;
typedef struct swmail_object swmail_object;

/* Status codes. */
#define SWMAIL_S_OK ((swmail_status)0)
#define SWMAIL_S_FALSE ((swmail_status)1)
#define SWMAIL_E_POINTER ((swmail_status)0x80004003u)
#define SWMAIL_E_INVALIDARG ((swmail_status)0x80070057u)
#define SWMAIL_E_NOINTERFACE ((swmail_status)0x80004002u)
#define SWMAIL_DISP_E_MEMBERNOTFOUND ((swmail_status)0x80020003u)
#define SWMAIL_DISP_E_TYPEMISMATCH ((swmail_status)0x80020005u)
#define SWMAIL_DISP_E_UNKNOWNNAME ((swmail_status)0x80020006u)
#define SWMAIL_DISP_E_EXCEPTION ((swmail_status)0x80020009u)
#define SWMAIL_DISP_E_OVERFLOW ((swmail_status)0x8002000Au)
#define SWMAIL_DISP_E_BADPARAMCOUNT ((swmail_status)0x8002000Eu)
#define SWMAIL_CLASS_E_CLASSNOTAVAILABLE ((swmail_status)0x80040111u)
#define SWMAIL_REGDB_E_CLASSNOTREG ((swmail_status)0x80040154u)
#define SWMAIL_RPC_E_WRONG_THREAD ((swmail_status)0x8001010Eu)
#define SWMAIL_RPC_E_CALL_REJECTED ((swmail_status)0x80010001u)

/* Member kinds (combinable in `flags`). */
#define SWMAIL_METHOD 1
#define SWMAIL_PROPERTYGET 2
#define SWMAIL_PROPERTYPUT 4
#define SWMAIL_PROPERTYPUTREF 8

/* Value types. */
#define SWMAIL_VT_EMPTY 0
#define SWMAIL_VT_I2 2
#define SWMAIL_VT_I4 3
#define SWMAIL_VT_R8 5
#define SWMAIL_VT_BSTR 8
#define SWMAIL_VT_DISPATCH 9
#define SWMAIL_VT_BOOL 11
#define SWMAIL_VT_ARRAY 0x2000
#define SWMAIL_VT_BYREF 0x4000
#define SWMAIL_VT_BYTES (SWMAIL_VT_ARRAY | 17)
#define SWMAIL_VT_STRINGS (SWMAIL_VT_ARRAY | SWMAIL_VT_BSTR)

/* One value. `vt` says which fields hold it: `i4` for I2, I4 and BOOL (True is -1, False 0); `r8`;
 * `data`/`size` for BSTR (NUL-terminated UTF-8, `size` without the NUL), BYTES (`size` bytes) and STRINGS
 * (`size` pointers to NUL-terminated texts); `object` for DISPATCH (may be NULL: the null object).
 * BYTES | BYREF: `size` bytes of the caller's at `data`, lent for a call without a copy
 * (`swmail_variant_borrow_bytes`): the library only reads them and never frees them; a by-reference
 * argument that the call changes gets a value of its own in their place. */
typedef struct swmail_variant {
  uint16_t vt;
  int32_t i4;
  double r8;
  void* data;
  size_t size;
  swmail_object* object;
} swmail_variant;

SWMAIL_C_API void swmail_variant_init(swmail_variant* value);
/* Frees what `value` holds (and releases its object) and makes it EMPTY. */
SWMAIL_C_API void swmail_variant_clear(swmail_variant* value);
/* The setters clear `value` first; a NULL `value` is left alone (those returning a status: E_POINTER). */
SWMAIL_C_API void swmail_variant_set_i2(swmail_variant* value, int16_t number);
SWMAIL_C_API void swmail_variant_set_i4(swmail_variant* value, int32_t number);
SWMAIL_C_API void swmail_variant_set_r8(swmail_variant* value, double number);
SWMAIL_C_API void swmail_variant_set_bool(swmail_variant* value, int truth);
SWMAIL_C_API swmail_status swmail_variant_set_string(swmail_variant* value, const char* text);
SWMAIL_C_API swmail_status swmail_variant_set_bytes(swmail_variant* value, const void* bytes, size_t size);
/* Lends `size` bytes at `bytes` to the calls `value` is passed to, without a copy (BYTES | BYREF); they
 * must stay as they are while a call runs. Clearing `value` leaves them alone. */
SWMAIL_C_API swmail_status swmail_variant_borrow_bytes(swmail_variant* value, const void* bytes, size_t size);
SWMAIL_C_API swmail_status swmail_variant_set_strings(swmail_variant* value, const char* const* texts,
                                                      size_t count);
/* Holds `object` (taking a reference of its own; NULL for the null object). */
SWMAIL_C_API void swmail_variant_set_object(swmail_variant* value, swmail_object* object);
/* Converts `source` to type `vt` into `target` (cleared first), as the arguments of a call are converted. */
SWMAIL_C_API swmail_status swmail_variant_change_type(swmail_variant* target, const swmail_variant* source,
                                                      uint16_t vt);

/* Objects. */
SWMAIL_C_API swmail_status swmail_create(const char* progid_or_clsid, swmail_object** object);
SWMAIL_C_API swmail_status swmail_get_id_of_name(swmail_object* object, const char* name, int32_t* dispid);
/* `result` may be NULL when the result is not wanted. */
SWMAIL_C_API swmail_status swmail_invoke(swmail_object* object, int32_t dispid, uint16_t flags,
                                         swmail_variant* args, size_t count, swmail_variant* result);
SWMAIL_C_API swmail_status swmail_advise(swmail_object* object, swmail_object* sink, uint32_t* cookie);
SWMAIL_C_API swmail_status swmail_unadvise(swmail_object* object, uint32_t cookie);
SWMAIL_C_API void swmail_add_ref(swmail_object* object);
/* Drops one reference, from any thread; the object ends with the last one (on its own thread; inside a call
 * of this interface, when the outermost returns). */
SWMAIL_C_API swmail_status swmail_release(swmail_object* object);

/* A host's object. `release` (may be NULL) is called once when the library drops its last reference. */
typedef struct swmail_host_vtable {
  swmail_status (*get_id_of_name)(void* self, const char* name, int32_t* dispid);
  swmail_status (*invoke)(void* self, int32_t dispid, uint16_t flags, swmail_variant* args, size_t count,
                          swmail_variant* result);
  void (*release)(void* self);
} swmail_host_vtable;
/* Sets the calling thread's last error. A host object's `invoke` that fails with SWMAIL_DISP_E_EXCEPTION
 * calls it first, so that the library reports the failure with the host's number, source and description
 * (an event sink's failure fails the event: see "Events" above). */
SWMAIL_C_API void swmail_set_error(int32_t number, const char* source, const char* description);
/* Wraps a host object; the caller owns one reference. `vtable` must outlive the object. */
SWMAIL_C_API swmail_object* swmail_host_object(const swmail_host_vtable* vtable, void* self);

/* The `self` of a host object made by `swmail_host_object` with `vtable`; NULL for any other object. Lets
 * a host recognise its own object when the library hands it back (`CMail.Settings`). */
SWMAIL_C_API void* swmail_host_self(swmail_object* object, const swmail_host_vtable* vtable);

/* The event loop of the calling thread. */
/* Runs every handler that is ready; returns how many ran. */
SWMAIL_C_API size_t swmail_pump(void);
/* Runs handlers as they become ready for `milliseconds`; returns how many ran. */
SWMAIL_C_API size_t swmail_run_until(int64_t milliseconds);

/* The last failure of this thread. */
SWMAIL_C_API int32_t swmail_last_error_number(void);
SWMAIL_C_API const char* swmail_last_error_source(void);
SWMAIL_C_API const char* swmail_last_error_description(void);

/* The type library as JSON (static storage). */
SWMAIL_C_API const char* swmail_typelib_json(void);

/* Self-registration and class objects. A GUID in its binary form. */
typedef struct swmail_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} swmail_guid;
/* Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional). */
SWMAIL_C_API swmail_status swmail_guid_parse(const char* text, swmail_guid* guid);

/* Registers the classes (with this library's path) in the registry at its default place. */
SWMAIL_C_API swmail_status DllRegisterServer(void);
SWMAIL_C_API swmail_status DllUnregisterServer(void);
/* Hands out the class object of `clsid` for `iid` (IClassFactory or IUnknown), to make instances with
 * `swmail_class_create_instance` and to drop with `swmail_class_release`. */
SWMAIL_C_API swmail_status DllGetClassObject(const swmail_guid* clsid, const swmail_guid* iid,
                                             void** class_object);
/* SWMAIL_S_OK when no object or class object of the library is alive, else SWMAIL_S_FALSE. */
SWMAIL_C_API swmail_status DllCanUnloadNow(void);
SWMAIL_C_API swmail_status swmail_class_create_instance(void* class_object, swmail_object** object);
SWMAIL_C_API void swmail_class_release(void* class_object);

#ifdef __cplusplus
}
#endif

#endif /* SWMAIL_SWMAIL_H */
