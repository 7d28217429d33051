"""The inbox of a test mailbox over IMAPS with Python's imaplib, for the independent readers of the network
mail tests (imap_flags.py, imap_reader.py).

The command line of a reader is HOST PORT CAFILE USER; the password comes from the variable
IMAP_READER_PASSWORD. The inbox is opened read-only, so a reader itself changes nothing.
"""
import contextlib
import imaplib
import os
import ssl
import sys


@contextlib.contextmanager
def read_only_inbox(timeout):
    host, port, cafile, user = sys.argv[1:5]
    context = ssl.create_default_context(cafile=cafile)
    with imaplib.IMAP4_SSL(host, int(port), ssl_context=context, timeout=timeout) as imap:
        imap.login(user, os.environ["IMAP_READER_PASSWORD"])
        imap.select("INBOX", readonly=True)
        yield imap
