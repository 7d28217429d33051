"""The Python package against the library: the sync classes with their events, compression, data by mail
through a local post office and its pending transfers, and errors as exceptions. Needs SWMAIL_TOOL (the swmail tool of the same
build, to register the classes and add e-mail programs) and, for TLS, SWMAIL_TEST_CERTS."""

import email.message
import email.utils
import mailbox
import os
import pathlib
import subprocess
import time

import pytest

import swmail

TOOL = os.environ.get("SWMAIL_TOOL", "swmail")


@pytest.fixture(autouse=True)
def registry(tmp_path, monkeypatch):
    path = tmp_path / "registry.db"
    monkeypatch.setenv("SWMAIL_REGISTRY", str(path))
    monkeypatch.setenv("SWMAIL_WORK_DIR", str(tmp_path / "work"))
    library = os.environ.get("SWMAIL_LIBRARY")
    subprocess.run([TOOL, "--registry", str(path), "-q", "register"] + (["--library", library] if library else []),
                   check=True)
    return path


class ServerEvents:
    def __init__(self):
        self.sunk = []
        self.errors = []
        self.requests = 0
        self.reply = b""

    def OnConnectRequest(self, accept):
        assert accept is False
        self.requests += 1
        return True

    def OnSink(self, data):
        self.sunk.append(data)

    def OnSource(self, data):
        assert data == b""
        return self.reply

    def OnError(self, text):
        self.errors.append(text)


class ClientEvents:
    def __init__(self):
        self.progress = []
        self.errors = []

    def OnError(self, text):
        self.errors.append(text)

    def OnProgress(self, sent, total, description):
        self.progress.append((sent, total, description))


def start_server(**settings):
    server = swmail.DispatchWithEvents("SWMail.CSyncServer", ServerEvents)
    server.BindAddress = "127.0.0.1"
    for name, value in settings.items():
        setattr(server, name, value)
    assert server.StartListening(0, "client-id", "server-id") == ("client-id", "server-id")
    return server


def test_put_and_get_between_server_and_client_with_events():
    server = start_server()
    port = server.LocalPort
    client = swmail.DispatchWithEvents("SWMail.CSyncClient", ClientEvents)
    data = bytes(range(256)) * 1000
    ok, sent, client_id, server_id = client.SendTo(data, "127.0.0.1", port, "client-id", "server-id")
    assert ok is True and sent == data and client_id == "client-id"
    assert swmail.run_until(time.monotonic() + 10, lambda: server.sunk)
    assert server.sunk == [data] and server.requests == 1
    assert client.progress, "no OnProgress reached the handler"

    server.reply = b"the reply"
    got, _, _ = client.GetFrom("127.0.0.1", port, "client-id", "server-id")
    assert got == b"the reply"

    # The server proves an identity this client does not expect: the client refuses it and says why.
    got, _, _ = client.GetFrom("127.0.0.1", port, "someone-else", "server-id")
    assert got == b""
    assert client.errors
    server.StopListening()


@pytest.mark.skipif(not os.environ.get("SWMAIL_TEST_CERTS"), reason="no test certificates")
def test_put_with_tls():
    certs = pathlib.Path(os.environ["SWMAIL_TEST_CERTS"])
    server = start_server(TlsCertificateChainFile=str(certs / "server.pem"),
                          TlsPrivateKeyFile=str(certs / "server.key"), UseTls=True)
    client = swmail.Dispatch("SWMail.CSyncClient")
    client.TlsCaFile = str(certs / "ca.pem")
    client.UseTls = True
    assert client.UseTls is True
    ok, *_ = client.SendTo(b"over TLS", "localhost", server.LocalPort, "client-id", "server-id")
    assert ok is True
    assert swmail.run_until(time.monotonic() + 10, lambda: server.sunk)
    assert server.sunk == [b"over TLS"]

    client.UseTls = False  # a clear client cannot talk to a TLS port
    ok, *_ = client.SendTo(b"in clear", "localhost", server.LocalPort, "client-id", "server-id")
    assert ok is False


def test_compression_round_trip():
    zip = swmail.Dispatch("SWMail.CZipLibMemToMem")
    assert zip.ZipMethod == 0
    data = b"compress me " * 5000
    ok, packed = zip.Process(data)
    assert ok is True and len(packed) < len(data)
    zip.zipmethod = 1  # names without letter case
    ok, unpacked = zip.Process(packed)
    assert ok is True and unpacked == data
    ok, same = zip.Process(b"not compressed")
    assert ok is False and same == b"not compressed"
    assert zip.ErrorText != ""


class EmailSettings:
    def __init__(self, program):
        self.UseDirectInternet = False
        self.MailProgramName = program


class Settings:
    def __init__(self, program):
        self.email = EmailSettings(program)

    def EmailSettings(self):
        return self.email


class MailEvents:
    def __init__(self):
        self.status = []
        self.errors = []

    def OnStatusMsg(self, text):
        self.status.append(text)

    def OnError(self, text):
        self.errors.append(text)


def test_mail_transfer_through_the_local_post_office(registry, tmp_path):
    for name, address in (("Store", "store1@example.test"), ("HQ", "hq@example.test")):
        subprocess.run([TOOL, "--registry", str(registry), "-q", "programs", "add", name, "--post-office",
                        str(tmp_path / "po"), "--address", address], check=True)
    sender = swmail.DispatchWithEvents("SWMail.CMail", MailEvents)
    settings = Settings("Store")
    sender.Settings = settings
    assert sender.Settings is settings
    data = os.urandom(3000)
    ok, _, version, address, _, _ = sender.SendTo(data, "7.5", " hq@example.test ", "", "", 42)
    assert ok is True, sender.errors
    assert address == "hq@example.test"  # the trimmed address comes back
    assert any(text.startswith("Mail posted: SWEv7.5-ID0042-{") for text in sender.status)

    receiver = swmail.DispatchWithEvents("SWMail.CMail", MailEvents)
    receiver.Settings = Settings("HQ")
    got, _, _ = receiver.Retrieve("", "", 42)
    assert got == data, receiver.errors
    assert receiver.CountEmailClientsInstalled() == 2
    assert receiver.EmailMailClientProgramsArray()[1:] == ["HQ", "Store"]


def post_data_mails(inbox, subjects):
    """Data mails written straight into a Maildir, received in the order given; only their subjects matter."""
    box = mailbox.Maildir(inbox, create=False)
    for subject in subjects:
        message = email.message.EmailMessage()
        message["From"], message["To"], message["Subject"] = "store8@example.test", "hq@example.test", subject
        message["Date"] = email.utils.formatdate()
        message.set_content(" ")
        box.add(message)
        time.sleep(0.002)


def test_pending_transfers_are_listed_and_one_is_dropped(registry, tmp_path):
    subprocess.run([TOOL, "--registry", str(registry), "-q", "programs", "add", "HQ", "--post-office",
                    str(tmp_path / "po"), "--address", "hq@example.test"], check=True)
    waiting, complete = "{88888888-8888-4888-8888-888888888888}", "{42424242-4242-4242-8242-424242424242}"
    post_data_mails(tmp_path / "po" / "hq@example.test", [f"SWEv9-ID0008-{waiting}(1/3)",
                                                         f"SWEv9-ID0042-{complete}(1/1)",
                                                         f"SWEv9-ID0008-{waiting}(3/3)"])
    mail = swmail.Dispatch("SWMail.CMail")
    mail.Settings = Settings("HQ")
    assert isinstance(mail.PendingTransfers(-1), str)  # the member itself gives the JSON text
    transfers = swmail.pending(mail)
    assert [t["guid"] for t in transfers] == [waiting, complete]
    a, b = transfers
    assert (a["sender"], a["version"], a["count"], a["parts"], a["missing"], a["mails"], a["state"],
            a["blocks_sender"]) == ("ID0008", "9", 3, [1, 3], [2], 2, "waiting", True), a
    assert (b["sender"], b["count"], b["parts"], b["missing"], b["mails"], b["state"], b["blocks_sender"]) == \
        ("ID0042", 1, [1], [], 1, "complete", False), b
    for t in transfers:
        assert isinstance(t["newest"], str) and (t["problem"], t["set_aside"], t["claimed"]) == (None, False, False), t
    assert [t["guid"] for t in swmail.pending(mail, 42)] == [complete]

    assert mail.DropTransfer(waiting, 42) == 0  # another sender's transfer: nothing goes
    assert mail.DropTransfer(waiting, 8) == 2
    assert [t["guid"] for t in swmail.pending(mail)] == [complete]
    assert mail.DropTransfer(waiting, -1) == 0

    with pytest.raises(swmail.SWMailError) as failure:
        swmail.pending(swmail.Dispatch("SWMail.CMail"))  # no settings given
    assert (failure.value.number, failure.value.source) == (91, "CMail") and failure.value.description


class SetupTestEvents:
    def __init__(self):
        self.steps = []

    def OnTestSettingsAddTest(self, test_id, description):
        self.steps.append(("add", test_id, description))

    def OnTestSettingsExecute(self, test_id, status, error):
        self.steps.append(("run", test_id, status))


def test_mail_setup_test_with_the_hosts_settings(registry, tmp_path):
    subprocess.run([TOOL, "--registry", str(registry), "-q", "programs", "add", "Store", "--post-office",
                    str(tmp_path / "po"), "--address", "store1@example.test"], check=True)
    subprocess.run([TOOL, "--registry", str(registry), "-q", "programs", "add", "HQ", "--post-office",
                    str(tmp_path / "po"), "--address", "hq@example.test"], check=True)
    mail = swmail.DispatchWithEvents("SWMail.CMail", SetupTestEvents)
    settings = Settings("Store")
    ok, same = mail.TestMailClient(settings, "hq@example.test", "hello")
    assert ok is True, mail.steps
    assert same is settings and mail.Settings is settings
    assert [step[1] for step in mail.steps if step[0] == "add"] == [1, 2, 5, 6]
    assert ("run", 6, 2) in mail.steps  # the test message went out


def test_by_reference_arguments_of_mail_methods_come_back():
    mail = swmail.Dispatch("SWMail.CMail")
    # No e-mail program: the message is not sent, and strError (the last argument) says why.
    result = mail.SendMAPIMessageDirect("to@example.test", "Subject", "", ["a.txt"], ["/nowhere/a.txt"], "")
    ok, recipient, subject, body, names, files, error = result
    assert ok is False and error != ""
    assert (recipient, names, files) == ("to@example.test", ["a.txt"], ["/nowhere/a.txt"])
    online, mode = mail.IsConnectedToInternet(-1)
    assert isinstance(online, bool) and mode != -1
    assert mail.CompressDecodeData is True
    mail.CompressDecodeData = False
    assert mail.CompressDecodeData is False


def test_errors_are_exceptions_with_number_source_and_description():
    client = swmail.Dispatch("SWMail.CSyncClient")
    with pytest.raises(swmail.SWMailError) as failure:
        client.IdleTimeout = 0
    assert failure.value.number == 5 and failure.value.source and failure.value.description
    assert failure.value.status == swmail.DISP_E_EXCEPTION

    with pytest.raises(AttributeError):
        client.NoSuchMember
    with pytest.raises(swmail.SWMailError) as failure:
        client.GetFrom("127.0.0.1")
    assert failure.value.status == -2147352562  # DISP_E_BADPARAMCOUNT
    with pytest.raises(swmail.SWMailError) as failure:
        swmail.Dispatch("SWMail.CZipLibMemToMem").Process("text, not bytes")
    assert failure.value.status == -2147352571  # DISP_E_TYPEMISMATCH
    with pytest.raises(swmail.SWMailError) as failure:
        swmail.Dispatch("SWMail.NoSuchClass")
    assert failure.value.status == -2147221164  # REGDB_E_CLASSNOTREG


def test_unregistered_classes_are_not_made_by_progid(registry):
    subprocess.run([TOOL, "--registry", str(registry), "-q", "unregister"], check=True)
    with pytest.raises(swmail.SWMailError):
        swmail.Dispatch("SWMail.CSyncClient")
    assert swmail.Dispatch("{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}").IdleTimeout == 60000


# --- Handlers as scripts write them -------------------------------------------------------------------------

def serve(events_class):
    server = swmail.DispatchWithEvents("SWMail.CSyncServer", events_class)
    server.BindAddress = "127.0.0.1"
    server.StartListening(0, "client-id", "server-id")
    return server


def put(port, data=b"sales of the day"):
    client = swmail.DispatchWithEvents("SWMail.CSyncClient", ClientEvents)
    ok, *_ = client.SendTo(data, "127.0.0.1", port, "client-id", "server-id")
    return ok, client


@pytest.mark.parametrize("event", ["OnConnectRequest", "OnSink", "OnProgress"])
def test_a_server_dropped_inside_its_own_event_lives_until_the_event_has_returned(event):
    names = {}

    class DropsItself(ServerEvents):
        def OnConnectRequest(self, accept):
            if event == "OnConnectRequest":
                names.clear()  # the script's only name of the server
            return True

        def OnSink(self, data):
            names.clear()

        def OnProgress(self, sent, total, description):
            if event == "OnProgress":
                names.clear()

    names["server"] = serve(DropsItself)
    port = names["server"].LocalPort
    ok, _ = put(port)
    swmail.run_until(time.monotonic() + 0.5)
    assert not names
    if event == "OnSink":
        assert ok is True  # the put was handed over whole before the server went


class FailingServer(ServerEvents):
    def OnSink(self, data):
        raise ValueError("the sales table is full")


class WrongSignature(ServerEvents):
    def OnSink(self):
        pass


class NotATruthValue(ServerEvents):
    def OnConnectRequest(self, accept):
        return "yes"


class TextForBytes(ServerEvents):
    def OnSource(self, data):
        return "the price list"


@pytest.mark.parametrize("events_class, printed, reported", [
    (FailingServer, "ValueError: the sales table is full", "the sales table is full"),
    (WrongSignature, "TypeError: WrongSignature.OnSink() takes 1 positional argument but 2 were given",
     "WrongSignature.OnSink"),
    (NotATruthValue, "TypeError: NotATruthValue.OnConnectRequest must return True or False", "OnConnectRequest"),
])
def test_a_failing_handler_prints_its_traceback_and_the_put_is_not_taken(capfd, events_class, printed, reported):
    server = serve(events_class)
    ok, client = put(server.LocalPort)
    swmail.run_until(time.monotonic() + 0.2)
    assert ok is False, "the store must not believe the head office took its data"
    err = capfd.readouterr().err
    assert "Traceback" in err and printed in err, err
    assert any(reported in text for text in server.errors), server.errors


def test_an_on_source_that_returns_a_str_fails_the_get(capfd):
    server = serve(TextForBytes)
    client = swmail.DispatchWithEvents("SWMail.CSyncClient", ClientEvents)
    got, *_ = client.GetFrom("127.0.0.1", server.LocalPort, "client-id", "server-id")
    swmail.run_until(time.monotonic() + 0.2)
    assert got == b"" and client.errors
    assert "TypeError: TextForBytes.OnSource must return bytes for bytData" in capfd.readouterr().err
    assert any("OnSource" in text for text in server.errors), server.errors


def test_a_call_that_would_reenter_a_busy_client_is_refused_and_the_put_goes_on(capfd):
    server = start_server()
    port = server.LocalPort

    class Reenters(ClientEvents):
        refused = None

        def OnProgress(self, sent, total, description):
            if Reenters.refused is None:
                Reenters.refused = False
                try:
                    self.GetFrom("127.0.0.1", port, "client-id", "server-id")
                except swmail.SWMailError as error:
                    Reenters.refused = error
                self.State  # reading a property is harmless

    client = swmail.DispatchWithEvents("SWMail.CSyncClient", Reenters)
    data = os.urandom(200000)
    ok, *_ = client.SendTo(data, "127.0.0.1", port, "client-id", "server-id")
    assert isinstance(Reenters.refused, swmail.SWMailError)
    assert Reenters.refused.status == swmail.RPC_E_CALL_REJECTED and "SendTo" in Reenters.refused.description
    assert ok is True
    assert swmail.run_until(time.monotonic() + 10, lambda: server.sunk)
    assert server.sunk == [data]


@pytest.mark.parametrize("value", [0, 10, 999])
def test_the_idle_timeout_is_in_milliseconds_with_a_sane_minimum(value):
    client = swmail.Dispatch("SWMail.CSyncClient")
    with pytest.raises(swmail.SWMailError) as failure:
        client.IdleTimeout = value
    assert failure.value.number == 5 and "milliseconds" in failure.value.description
    client.IdleTimeout = 1000
    assert client.IdleTimeout == 1000
    assert "in milliseconds" in type(client).IdleTimeout.__doc__


def listening(port):
    import socket
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def test_a_server_made_on_another_thread_ends_on_that_thread():
    import threading
    made = {}
    done = threading.Event()

    def owner():
        made["server"] = start_server()
        made["port"] = made["server"].LocalPort
        while not done.is_set():
            swmail.run_until(time.monotonic() + 0.02)

    thread = threading.Thread(target=owner)
    thread.start()
    while "port" not in made:
        time.sleep(0.01)
    port = made["port"]
    del made["server"]  # released here, on another thread than the owner
    assert swmail.run_until(time.monotonic() + 5, lambda: not listening(port))
    done.set()
    thread.join()

    # The owner thread ends while the script still holds the server: the server ends with it.
    def short_lived():
        made["server"] = start_server()
        made["port"] = made["server"].LocalPort

    thread = threading.Thread(target=short_lived)
    thread.start()
    thread.join()
    # join() returns when Python is done with the thread; the thread's own end (where its objects end)
    # comes a moment later.
    deadline = time.monotonic() + 5
    while listening(made["port"]) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not listening(made["port"]), "a server of an ended thread still listens"
    with pytest.raises(swmail.SWMailError) as failure:
        made["server"].LocalPort
    assert failure.value.status == swmail.RPC_E_WRONG_THREAD
    del made["server"]


# --- What a pywin32 user expects ------------------------------------------------------------------------------

def test_a_name_the_class_lacks_cannot_be_set_but_a_handlers_own_attributes_can():
    client = swmail.Dispatch("SWMail.CSyncClient")
    with pytest.raises(AttributeError, match="IdleTimout"):
        client.IdleTimout = 10  # a typo must not vanish
    with pytest.raises(AttributeError, match="read-only"):
        client.State = 1
    client.idletimeout = 2000  # names without letter case, as before
    assert client.IdleTimeout == 2000
    server = swmail.DispatchWithEvents("SWMail.CSyncServer", ServerEvents)
    server.received = []  # not a member: the handler's own
    assert server.received == [] and server.sunk == []


def test_members_and_classes_carry_the_type_librarys_help_texts():
    zip = swmail.Dispatch("SWMail.CZipLibMemToMem")
    assert type(zip).__name__ == "CZipLibMemToMem" and "ompress" in type(zip).__doc__
    assert type(zip).Process.__doc__.startswith("Process(*byteData) -> VARIANT_BOOL")
    assert "enZipMemType_UnZip" in type(zip).ZipMethod.__doc__
    for info in swmail.typelib["classes"]:
        kind = type(swmail.Dispatch(info["progid"]))
        for member in info["interface"]["members"]:
            assert getattr(kind, member["name"]).__doc__, (info["name"], member["name"])


def test_constants_hold_the_enumerations():
    assert (swmail.constants.enZipMemType_Zip, swmail.constants.enZipMemType_UnZip) == (0, 1)
    assert swmail.constants.enSyncState_Listening == 2 and swmail.constants.enSyncState_ReplyReceived == 8
    server = start_server()
    assert server.State == swmail.constants.enSyncState_Listening
    with pytest.raises(AttributeError):
        swmail.constants.enNothing


def test_errors_carry_hresult_and_excepinfo_as_com_error_does():
    with pytest.raises(swmail.SWMailError) as failure:
        swmail.Dispatch("SWMail.CSyncClient").IdleTimeout = 0
    error = failure.value
    assert error.hresult == swmail.DISP_E_EXCEPTION == error.args[0]
    wcode, source, description, helpfile, helpcontext, scode = error.excepinfo
    assert (source, description) == (error.source, error.description) and scode == -2146828283  # 0x800A0005
    assert error.args == (error.hresult, error.strerror, error.excepinfo, None)
    with pytest.raises(swmail.SWMailError) as failure:
        swmail.Dispatch("SWMail.CZipLibMemToMem").Process("text, not bytes")
    assert failure.value.hresult == -2147352571 and failure.value.excepinfo is None


def test_byte_arrays_are_lent_to_calls_and_results_come_back_without_a_copy():
    zip = swmail.Dispatch("SWMail.CZipLibMemToMem")
    data = os.urandom(100000) + bytes(100000)
    for given in (data, bytearray(data), memoryview(data), memoryview(bytearray(data))[0:]):
        ok, packed = zip.Process(given)
        assert ok is True and isinstance(packed, memoryview) and packed.readonly and len(packed) < len(data)
        zip.ZipMethod = swmail.constants.enZipMemType_UnZip
        ok, unpacked = zip.Process(packed)  # a result is lent back in place
        assert ok is True and unpacked == data and bytes(unpacked) == data
        zip.ZipMethod = swmail.constants.enZipMemType_Zip
    zip.ZipMethod = swmail.constants.enZipMemType_UnZip
    ok, same = zip.Process(data)  # not compressed: the argument is left as it was, the caller's own object
    assert ok is False and same is data
    ok, same = zip.Process(memoryview(data)[::2])  # not contiguous: copied, and still left alone
    assert ok is False and same == data[::2]
