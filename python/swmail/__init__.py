"""SWMail from Python: the four automation classes, late-bound, over the library's C interface.

    import swmail
    zip = swmail.Dispatch("SWMail.CZipLibMemToMem")
    ok, packed = zip.Process(b"data" * 1000)   # by-reference arguments come back in a tuple

Objects are made by ProgID (the classes must be registered: ``swmail register``) or by class ID. Members are
found by name without letter case; properties are attributes. Byte arrays go in as any bytes-like object
(``bytes``, ``bytearray``, ``memoryview``: lent to the call in place, without a copy) and come back from
methods as read-only ``memoryview`` objects over the library's memory (no copy either; ``bytes(view)``
makes one); event handlers receive ``bytes``. A method with
by-reference arguments returns a tuple of its result and the new values of those arguments, as pywin32
does. Events: ``swmail.DispatchWithEvents(progid, Handler)`` gives an object whose handler methods
(``OnError``, ``OnSink`` ...) receive the events; a handler gives back a by-reference argument by returning
its new value (``OnConnectRequest`` returns True to accept, ``OnSource`` returns the bytes). Any Python object
can stand where the library takes a host object (``CMail.Settings``: an object with ``EmailSettings()``).

Stuck transfers of data mails: ``CMail.PendingTransfers(sender_id)`` returns the transfers in the mailbox as
JSON text, and ``CMail.DropTransfer(guid, sender_id)`` removes every mail of one (-1: of any sender) and
returns how many it removed. ``pending(mail)`` gives the listing as a list of dicts::

    mail = swmail.Dispatch("SWMail.CMail")
    mail.Settings = settings                   # the host's settings, as for Retrieve
    for transfer in swmail.pending(mail):      # the keys of ``swmail mail pending --json``
        if transfer["blocks_sender"] and transfer["state"] == "waiting":
            mail.DropTransfer(transfer["guid"], -1)

Handlers: an exception in a handler is printed with its traceback and fails the event: a failed
``OnConnectRequest`` declines the connection, a failed ``OnSink`` answers the put as not taken, a failed
``OnSource`` leaves the get unanswered (each reported through ``OnError``). A handler must return a value of
its by-reference argument's type (True or False, bytes, str) or None, else it fails with a ``TypeError`` that
names it. A put, a get or a data mail that fails returns False and says why only through ``OnError``.

Objects belong to the thread that made them; run that thread's event loop with ``pump()`` or
``run_until()`` so that the sync objects' notifications and events arrive. An object may be dropped inside
its own event or on another thread: it ends on its own thread once it is no longer at work; when that
thread ends, its objects end with it. ``CSyncClient.IdleTimeout`` is in milliseconds. Failures raise
``SWMailError`` with ``hresult``, ``excepinfo``, ``number``, ``source`` and ``description``; setting a name a
class lacks raises ``AttributeError``; ``constants`` holds the enumerations.

The shared library is found through ``SWMAIL_LIBRARY``, beside this package, in the source tree's build
folders, then on the system's library path.
"""

import ctypes
import ctypes.util
import itertools
import json
import os
import pathlib
import time
import traceback
import weakref

__all__ = ["Dispatch", "DispatchWithEvents", "SWMailError", "constants", "pending", "pump", "run_until",
           "typelib"]

S_OK = 0
E_FAIL = -2147467259
RPC_E_CALL_REJECTED = -2147418111
RPC_E_WRONG_THREAD = -2147417842
DISP_E_MEMBERNOTFOUND = -2147352573
DISP_E_UNKNOWNNAME = -2147352570
DISP_E_EXCEPTION = -2147352567

METHOD, PROPERTYGET, PROPERTYPUT, PROPERTYPUTREF = 1, 2, 4, 8
VT_EMPTY, VT_I2, VT_I4, VT_R8, VT_BSTR, VT_DISPATCH, VT_BOOL, VT_VARIANT = 0, 2, 3, 5, 8, 9, 11, 12
VT_BYTES, VT_STRINGS, VT_BYREF = 0x2000 | 17, 0x2000 | 8, 0x4000


class SWMailError(Exception):
    """A failure of the library, as pywin32's ``com_error``: ``args`` (and the attributes of the same names)
    are ``hresult`` (the call's status code), ``strerror``, ``excepinfo`` and ``argerror``. For a failure
    inside a member (``hresult == DISP_E_EXCEPTION``) ``excepinfo`` is ``(wcode, source, description,
    helpfile, helpcontext, scode)`` with the library's error as ``scode`` (its number as automation
    reports it: 5 is 0x800A0005), else None. ``number``, ``source`` and ``description`` are the error's own
    (for other failures: the status code, "SWMail" and a description of it); ``status`` is ``hresult``."""

    def __init__(self, status, number, source, description):
        excepinfo = (0, source, description, None, 0, _scode(number)) if status == DISP_E_EXCEPTION else None
        super().__init__(status, description, excepinfo, None)
        self.hresult = self.status = status
        self.strerror = description
        self.excepinfo = excepinfo
        self.argerror = None
        self.number = number
        self.source = source
        self.description = description

    def __str__(self):
        return f"{self.description} (number {self.number}, source {self.source})"


def _scode(number):
    """An error number as automation reports it in an exception's scode: the status codes as they are, the
    library's own numbers (5, 8000 ...) as the control errors 0x800Annnn."""
    return number if number < 0 else (0x800A0000 | (number & 0xFFFF)) - 2**32


class _Variant(ctypes.Structure):
    _fields_ = [
        ("vt", ctypes.c_uint16),
        ("i4", ctypes.c_int32),
        ("r8", ctypes.c_double),
        ("data", ctypes.c_void_p),
        ("size", ctypes.c_size_t),
        ("object", ctypes.c_void_p),
    ]


_GetIdOfName = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32))
_Invoke = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint16,
                           ctypes.POINTER(_Variant), ctypes.c_size_t, ctypes.POINTER(_Variant))
_Release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class _HostVtable(ctypes.Structure):
    _fields_ = [("get_id_of_name", _GetIdOfName), ("invoke", _Invoke), ("release", _Release)]


def _candidates():
    chosen = os.environ.get("SWMAIL_LIBRARY")
    if chosen:
        yield chosen
    here = pathlib.Path(__file__).resolve().parent
    yield here / "libswmail.so.1"
    tree = here.parent.parent
    for build in ("build", "build-test"):
        yield tree / build / "src" / "libswmail.so.1"
    yield ctypes.util.find_library("swmail") or "libswmail.so.1"


def _load():
    failures = []
    for candidate in _candidates():
        if isinstance(candidate, pathlib.Path) and not candidate.exists():
            continue
        try:
            return ctypes.CDLL(str(candidate))
        except OSError as error:
            failures.append(f"{candidate}: {error}")
            if os.environ.get("SWMAIL_LIBRARY"):
                break
    raise ImportError("cannot load libswmail: " + "; ".join(failures or ["not found"]))


_lib = _load()
_V = ctypes.POINTER(_Variant)
for _name, _res, _args in [
    ("swmail_variant_clear", None, [_V]),
    ("swmail_variant_set_string", ctypes.c_int32, [_V, ctypes.c_char_p]),
    ("swmail_variant_set_bytes", ctypes.c_int32, [_V, ctypes.c_char_p, ctypes.c_size_t]),
    ("swmail_variant_borrow_bytes", ctypes.c_int32, [_V, ctypes.c_void_p, ctypes.c_size_t]),
    ("swmail_variant_set_strings", ctypes.c_int32, [_V, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t]),
    ("swmail_variant_set_object", None, [_V, ctypes.c_void_p]),
    ("swmail_variant_change_type", ctypes.c_int32, [_V, _V, ctypes.c_uint16]),
    ("swmail_create", ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]),
    ("swmail_get_id_of_name", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]),
    ("swmail_invoke", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint16, _V, ctypes.c_size_t, _V]),
    ("swmail_advise", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]),
    ("swmail_unadvise", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32]),
    ("swmail_add_ref", None, [ctypes.c_void_p]),
    ("swmail_release", ctypes.c_int32, [ctypes.c_void_p]),
    ("swmail_host_object", ctypes.c_void_p, [ctypes.POINTER(_HostVtable), ctypes.c_void_p]),
    ("swmail_host_self", ctypes.c_void_p, [ctypes.c_void_p, ctypes.POINTER(_HostVtable)]),
    ("swmail_pump", ctypes.c_size_t, []),
    ("swmail_run_until", ctypes.c_size_t, [ctypes.c_int64]),
    ("swmail_last_error_number", ctypes.c_int32, []),
    ("swmail_last_error_source", ctypes.c_char_p, []),
    ("swmail_last_error_description", ctypes.c_char_p, []),
    ("swmail_set_error", None, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p]),
    ("swmail_typelib_json", ctypes.c_char_p, []),
]:
    _function = getattr(_lib, _name)
    _function.restype = _res
    _function.argtypes = _args

typelib = json.loads(_lib.swmail_typelib_json().decode())


class _Constants:
    """The enumerations of the type library and of the library (``constants.enZipMemType_Zip``,
    ``constants.enSyncState_Listening`` ...), as pywin32's ``win32com.client.constants``."""

    def __init__(self, enums):
        self.__dict__.update({name: value for enum in enums for name, value in enum["values"].items()})

    def __getattr__(self, name):
        raise AttributeError(f"no constant is called {name}")

    def __repr__(self):
        return f"<swmail.constants: {', '.join(sorted(self.__dict__))}>"


constants = _Constants(typelib["enums"] + typelib.get("constants", []))
_classes = {}
for _info in typelib["classes"]:
    for _key in (_info["name"], _info["progid"], _info["clsid"]):
        _classes[_key.lower()] = _info


def _check(status):
    if status < 0:
        raise SWMailError(status, _lib.swmail_last_error_number(),
                          (_lib.swmail_last_error_source() or b"").decode(errors="replace"),
                          (_lib.swmail_last_error_description() or b"").decode(errors="replace"))
    return status


def _lent(value, keep):
    """The address and length of a bytes-like value's bytes, to lend them to a call without a copy (what
    must stay alive for that goes into `keep`); None when they cannot be reached in place."""
    if isinstance(value, bytes):
        pointer = ctypes.c_char_p(value)  # the bytes object's own storage
        keep.append(pointer)
        return ctypes.cast(pointer, ctypes.c_void_p).value, len(value)
    view = memoryview(value)
    if not view.c_contiguous:
        return None
    if not view.readonly:
        array = (ctypes.c_ubyte * view.nbytes).from_buffer(view)
        keep.append(array)
        return ctypes.addressof(array), view.nbytes
    whole = view.obj is not None and len(memoryview(view.obj).cast("B")) == view.nbytes
    if whole and isinstance(view.obj, bytes):
        return _lent(view.obj, keep)
    if whole and isinstance(view.obj, ctypes.Array):  # an array the library handed out
        keep.append(view.obj)
        return ctypes.addressof(view.obj), view.nbytes
    return None


def _set(variant, value, keep=None):
    """Puts a Python value into a variant made by the library's helpers. With `keep` (a list that lives as
    long as the call), bytes-like values are lent to the call where they are instead of copied."""
    _lib.swmail_variant_clear(ctypes.byref(variant))
    if value is None:
        return
    if isinstance(value, bool):
        variant.vt, variant.i4 = VT_BOOL, -1 if value else 0
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            variant.vt, variant.i4 = VT_I4, value
        else:
            variant.vt, variant.r8 = VT_R8, float(value)
    elif isinstance(value, float):
        variant.vt, variant.r8 = VT_R8, value
    elif isinstance(value, str):
        _check(_lib.swmail_variant_set_string(ctypes.byref(variant), value.encode()))
    elif isinstance(value, (bytes, bytearray, memoryview)):
        lent = _lent(value, keep) if keep is not None else None
        if lent is not None:
            _check(_lib.swmail_variant_borrow_bytes(ctypes.byref(variant), lent[0], lent[1]))
        else:
            data = bytes(value)
            _check(_lib.swmail_variant_set_bytes(ctypes.byref(variant), data, len(data)))
    elif isinstance(value, (list, tuple)) and all(isinstance(item, str) for item in value):
        texts = (ctypes.c_char_p * max(len(value), 1))(*[item.encode() for item in value])
        _check(_lib.swmail_variant_set_strings(ctypes.byref(variant), texts, len(value)))
    elif isinstance(value, Dispatch):
        _lib.swmail_variant_set_object(ctypes.byref(variant), value._handle)
    else:
        handle = _host_object(value)
        _lib.swmail_variant_set_object(ctypes.byref(variant), handle)
        _lib.swmail_release(handle)


def _get(variant):
    """A variant's value in Python."""
    vt = variant.vt
    if vt in (VT_I2, VT_I4):
        return variant.i4
    if vt == VT_BOOL:
        return variant.i4 != 0
    if vt == VT_R8:
        return variant.r8
    if vt == VT_BSTR:
        return ctypes.string_at(variant.data, variant.size).decode(errors="replace") if variant.data else ""
    if vt in (VT_BYTES, VT_BYTES | VT_BYREF):
        return ctypes.string_at(variant.data, variant.size) if variant.size else b""
    if vt == VT_STRINGS:
        texts = ctypes.cast(variant.data, ctypes.POINTER(ctypes.c_char_p))
        return [texts[i].decode(errors="replace") for i in range(variant.size)]
    if vt == VT_DISPATCH:
        if not variant.object:
            return None
        key = _lib.swmail_host_self(variant.object, ctypes.byref(_vtable))
        if key in _hosts and _hosts[key].events is None:
            return _hosts[key].target  # one of ours: the Python object itself
        _lib.swmail_add_ref(variant.object)
        return Dispatch(_handle=variant.object)
    return None


def _taken(variant, lent):
    """The value of a variant that a call filled in. Byte arrays come back as a read-only memoryview over
    the library's memory, which the memoryview takes over (no copy; freed with the last reference to it);
    a lent argument the call left alone is `lent`, the caller's own object."""
    if variant.vt == VT_BYTES | VT_BYREF:
        return lent
    if variant.vt != VT_BYTES:
        return _get(variant)
    if not variant.size:
        return memoryview(b"")
    holder = _Variant()
    ctypes.memmove(ctypes.byref(holder), ctypes.byref(variant), ctypes.sizeof(_Variant))
    variant.vt, variant.data, variant.size = VT_EMPTY, None, 0
    array = (ctypes.c_ubyte * holder.size).from_address(holder.data)
    weakref.finalize(array, _lib.swmail_variant_clear, ctypes.byref(holder))
    return memoryview(array).cast("B").toreadonly()


def _coerced(value, vt):
    """`value` converted to automation type `vt` as the library converts arguments."""
    if vt in (VT_EMPTY, VT_VARIANT, VT_DISPATCH) or value is None:
        return value
    source, target = _Variant(), _Variant()
    try:
        _set(source, value)
        _check(_lib.swmail_variant_change_type(ctypes.byref(target), ctypes.byref(source), vt))
        return _get(target)
    finally:
        _lib.swmail_variant_clear(ctypes.byref(source))
        _lib.swmail_variant_clear(ctypes.byref(target))


# --- Host objects: Python objects that the library calls back -------------------------------------------------

_hosts = {}
_host_ids = itertools.count(1)


class _HostState:
    def __init__(self, target, events=None):
        self.target = target  # the Python object, or for a sink a weak reference to the handler
        self.events = events  # dispid -> event member, for a sink
        self.names = {}


def _target(state):
    return state.target() if isinstance(state.target, weakref.ref) else state.target


@_GetIdOfName
def _host_get_id_of_name(self, name, dispid):
    state = _hosts.get(self)
    if state is None:
        return DISP_E_UNKNOWNNAME
    text = name.decode()
    target = _target(state)
    if target is None or not hasattr(target, text):
        return DISP_E_UNKNOWNNAME
    key = state.names.setdefault(text.lower(), (len(state.names) + 1, text))
    dispid[0] = key[0]
    return S_OK


# What a handler may return for a by-reference argument of each type, and how the type is called.
_RETURNABLE = {
    VT_BOOL: ((bool, int), "True or False"),
    VT_BYTES: ((bytes, bytearray, memoryview), "bytes"),
    VT_BSTR: ((str,), "a str"),
}


def _returned_value(method, param, value):
    """The value a handler returned for by-reference `param`, checked against the parameter's type."""
    kinds, wanted = _RETURNABLE.get(param["type"]["vt"], ((object,), "a value"))
    if not isinstance(value, kinds):
        raise TypeError(f"{method.__qualname__} must return {wanted} for {param['name']} (or None to leave it "
                        f"as it is), not {type(value).__name__}")
    return value


def _call_event(state, dispid, args, count):
    member = state.events.get(dispid)
    handler = _target(state)
    if member is None or handler is None:
        return S_OK
    method = getattr(handler, member["name"], None)
    if method is None:
        return S_OK
    values = [_get(args[i]) for i in range(count)]
    returned = method(*values)
    byref = [i for i, param in enumerate(member["params"][:count]) if param["byref"]]
    if returned is not None and byref:
        news = [returned] if len(byref) == 1 else list(returned)
        for index, new in zip(byref, news):
            _set(args[index], _returned_value(method, member["params"][index], new))
    return S_OK


def _failed(state, dispid, error):
    """Reports an exception of the host's code to the library, after printing its traceback as pywin32 does."""
    traceback.print_exc()
    if state.events is not None:
        where = state.events.get(dispid, {}).get("name", "an event")
    else:
        where = next((name for number, name in state.names.values() if number == dispid), "a member")
    target = _target(state)
    source = f"{type(target).__name__}.{where}" if target is not None else where
    description = f"{type(error).__name__}: {error} (in {source})"
    _lib.swmail_set_error(E_FAIL, source.encode(errors="replace"), description.encode(errors="replace"))
    return DISP_E_EXCEPTION


def _call_host(state, dispid, flags, args, count, result):
    names = {number: name for number, name in state.names.values()}
    if dispid not in names:
        return DISP_E_MEMBERNOTFOUND
    target = _target(state)
    name = names[dispid]
    values = [_get(args[i]) for i in range(count)]
    if flags & (PROPERTYPUT | PROPERTYPUTREF) and not callable(getattr(target, name)):
        setattr(target, name, values[-1])
        return S_OK
    attribute = getattr(target, name)
    value = attribute(*values) if callable(attribute) else attribute
    if result:
        _set(result[0], value)
    return S_OK


@_Invoke
def _host_invoke(self, dispid, flags, args, count, result):
    state = _hosts.get(self)
    if state is None:
        return DISP_E_MEMBERNOTFOUND
    try:
        if state.events is not None:
            return _call_event(state, dispid, args, count)
        return _call_host(state, dispid, flags, args, count, result)
    except Exception as error:  # a failure of the host's code must not unwind through the library
        return _failed(state, dispid, error)


@_Release
def _host_release(self):
    _hosts.pop(self, None)


_vtable = _HostVtable(_host_get_id_of_name, _host_invoke, _host_release)


def _host_object(target, events=None):
    """A library handle (one reference, the caller's) over a Python object or an event handler."""
    key = next(_host_ids)
    state = _HostState(target, events)
    _hosts[key] = state
    handle = _lib.swmail_host_object(ctypes.byref(_vtable), ctypes.c_void_p(key))
    if not handle:
        del _hosts[key]
        raise MemoryError("cannot make a host object")
    return handle


# --- Objects of the library -------------------------------------------------------------------------------------

class _Method:
    def __init__(self, owner, members):
        self._owner, self._members = owner, members

    def __call__(self, *args):
        return self._owner._invoke(self._members, args)


class Dispatch:
    """A late-bound object of the library, by ProgID or class ID. An object of one of the library's classes
    is of that class's own Python type (``type(obj).__name__ == "CSyncClient"``), whose members carry the
    type library's help texts; setting a name the class does not have raises ``AttributeError``."""

    def __new__(cls, progid=None, _handle=None):
        if cls is Dispatch and _handle is None:
            info = _classes.get(str(progid).lower())
            if info is not None:
                cls = _class_types[info["name"]]
        return object.__new__(cls)

    def __init__(self, progid=None, _handle=None):
        if _handle is None:
            handle = ctypes.c_void_p()
            _check(_lib.swmail_create(str(progid).encode(), ctypes.byref(handle)))
            _handle = handle.value
            info = _classes.get(str(progid).lower())
        else:
            info = None
        object.__setattr__(self, "_handle", _handle)
        object.__setattr__(self, "_class", info)
        object.__setattr__(self, "_cookie", None)

    def __del__(self):
        handle = self.__dict__.get("_handle")
        if handle and _lib is not None:
            self.__dict__["_handle"] = None
            cookie = self.__dict__.get("_cookie")
            try:
                if cookie is not None:
                    _lib.swmail_unadvise(handle, cookie)  # refused on another thread: the object drops it
                _lib.swmail_release(handle)  # from any thread: the object ends on its own
            except Exception:  # the interpreter is shutting down
                pass

    def _members_named(self, name):
        if self._class is None:
            return None
        return [m for m in self._class["interface"]["members"] if m["name"].lower() == name.lower()]

    def _dispid(self, name):
        dispid = ctypes.c_int32()
        _check(_lib.swmail_get_id_of_name(self._handle, name.encode(), ctypes.byref(dispid)))
        return dispid.value

    def _call(self, dispid, flags, values):
        args = (_Variant * max(len(values), 1))()
        result = _Variant()
        lent = []  # what keeps the bytes lent to the call where they are
        try:
            for variant, value in zip(args, values):
                _set(variant, value, lent)
            _check(_lib.swmail_invoke(self._handle, dispid, flags, args, len(values), ctypes.byref(result)))
            return _taken(result, None), [_taken(args[i], values[i]) for i in range(len(values))]
        finally:
            for i in range(len(values)):
                _lib.swmail_variant_clear(ctypes.byref(args[i]))
            _lib.swmail_variant_clear(ctypes.byref(result))

    def _invoke(self, members, args):
        member = next((m for m in members if m["kind"] in ("method", "propget")), members[0])
        flags = METHOD if member["kind"] == "method" else PROPERTYGET
        result, after = self._call(member["dispid"], flags, list(args))
        outs = [after[i] for i, param in enumerate(member["params"][:len(args)]) if param["byref"]]
        if not outs:
            return result
        if member["result"]["vt"] == VT_EMPTY:
            return outs[0] if len(outs) == 1 else tuple(outs)
        return (result, *outs)

    def _get_property(self, name):
        members = self._members_named(name)
        getter = next((m for m in members if m["kind"] == "propget" and not m["params"]), None)
        if getter is not None:
            return self._call(getter["dispid"], PROPERTYGET, [])[0]
        return _Method(self, members)

    def _put_property(self, name, value):
        members = self._members_named(name)
        put = next((m for m in members if m["kind"] in ("propput", "propputref")), None)
        if put is None:
            raise AttributeError(f"Property '{self._class['name']}.{name}' is read-only")
        self._call(put["dispid"], PROPERTYPUT | PROPERTYPUTREF, [value])

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        members = self._members_named(name)
        if members is None:
            return _UnknownMember(self, self._dispid(name))
        if not members:
            raise AttributeError(f"'{self._class['name']}' object has no attribute '{name}'")
        return self._get_property(name)

    def __setattr__(self, name, value):
        if name.startswith("_") or name in self.__dict__:
            object.__setattr__(self, name, value)
            return
        members = self._members_named(name)
        if members is None:
            self._call(self._dispid(name), PROPERTYPUT | PROPERTYPUTREF, [value])
        elif members:
            self._put_property(name, value)
        else:
            self._unknown_name_set(name, value)

    def _unknown_name_set(self, name, value):
        # As pywin32 refuses a name the type library lacks: a typo must not vanish into a new attribute.
        raise AttributeError(f"Property '{self._class['name']}.{name}' can not be set.")


class _UnknownMember:
    """A member of an object whose class the type library does not know: called, or read as a value."""

    def __init__(self, owner, dispid):
        self._owner, self._dispid = owner, dispid

    def __call__(self, *args):
        return self._owner._call(self._dispid, METHOD | PROPERTYGET, list(args))[0]


def _signature(member):
    params = ", ".join(("*" if p["byref"] else "") + p["name"] for p in member["params"])
    result = member["result"]["name"] if member["result"]["vt"] != VT_EMPTY else "None"
    return f"{member['name']}({params}) -> {result}"


def _docstring(members):
    """A member's docstring: its signature and help text (a by-reference argument is marked with *)."""
    first = members[0]
    text = first.get("help") or ""
    if first["kind"] == "method":
        return f"{_signature(first)}\n\n{text}".rstrip()
    access = "read and write" if len(members) > 1 else "read only"
    return f"{first['result']['name'] if first['kind'] == 'propget' else ''} property, {access}. {text}".strip()


def _class_type(info):
    """The Python type of the objects of one class: a property or method per member, with its help text."""
    namespace = {"__doc__": info.get("help") or info["name"]}
    by_name = {}
    for member in info["interface"]["members"]:
        by_name.setdefault(member["name"], []).append(member)
    for name, members in by_name.items():
        if all(m["kind"] != "method" for m in members) and not members[0]["params"]:
            namespace[name] = property(lambda self, n=name: self._get_property(n),
                                       lambda self, value, n=name: self._put_property(n, value),
                                       doc=_docstring(members))
        else:
            def method(self, *args, _members=members):
                return self._invoke(_members, args)
            method.__name__ = method.__qualname__ = name
            method.__doc__ = _docstring(members)
            namespace[name] = method
    return type(info["name"], (Dispatch,), namespace)


_class_types = {info["name"]: _class_type(info) for info in typelib["classes"]}


def _event_setattr(self, name, value):
    """Names that are not the object's members are the handler's own attributes (``self.received = []``)."""
    members = self._members_named(name)
    if members:
        self._put_property(name, value)
    else:
        object.__setattr__(self, name, value)


def DispatchWithEvents(progid, handler_class):
    """An object of `progid` whose events go to the methods of `handler_class` (mixed into its class)."""
    base = Dispatch(progid)
    info = base._class
    if info is None or not info["events"]["members"]:
        raise SWMailError(-2147467262, -2147467262, "SWMail", f"{progid} raises no events")
    combined = type(handler_class.__name__, (type(base), handler_class), {"__setattr__": _event_setattr})
    instance = object.__new__(combined)
    for key in ("_handle", "_class", "_cookie"):
        object.__setattr__(instance, key, base.__dict__[key])
    base.__dict__["_handle"] = None  # the handle moves to the new object
    events = {member["dispid"]: member for member in info["events"]["members"]}
    if handler_class.__init__ is not object.__init__:  # its own or one it inherits, as pywin32 calls it
        handler_class.__init__(instance)
    sink = _host_object(weakref.ref(instance), events)
    cookie = ctypes.c_uint32()
    try:
        _check(_lib.swmail_advise(instance._handle, sink, ctypes.byref(cookie)))
    finally:
        _lib.swmail_release(sink)
    object.__setattr__(instance, "_cookie", cookie.value)
    return instance


def pump():
    """Runs every handler of this thread's event loop that is ready; returns how many ran."""
    return _lib.swmail_pump()


def run_until(deadline, condition=None):
    """Runs this thread's event loop until `condition()` is true or `deadline` (a time.monotonic() value)
    has passed. Returns the last value of `condition()` (True when there is none and the deadline came)."""
    while True:
        if condition is not None and condition():
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return condition is None
        _lib.swmail_run_until(int(min(left, 0.05) * 1000) + 1)


def pending(mail, sender_id=-1):
    """The transfers of data mails in the inbox of `mail` (a ``SWMail.CMail``), of sender `sender_id` (-1 for
    all), in the order of their earliest mails: a list of dicts with the keys ``sender`` ("ID0042"),
    ``version``, ``guid``, ``count``, ``parts`` and ``missing`` (part numbers), ``mails``, ``state``
    ("waiting", "complete", "inconsistent" or "delivered-before"), ``blocks_sender``, ``newest`` (the date
    of its newest mail, or None), ``problem`` (why it can never be joined, or None), ``set_aside`` and
    ``claimed``. Failures raise ``SWMailError``, as ``mail.PendingTransfers(sender_id)`` does."""
    return json.loads(mail.PendingTransfers(sender_id))
