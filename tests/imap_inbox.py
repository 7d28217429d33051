"""The inbox of a test mailbox over IMAPS with Python's imaplib, for the independent readers of the network
mail tests (imap_flags.py, imap_reader.py), and for another client that changes it (imap_mark.py).

The command line of a reader is HOST PORT CAFILE USER; the password comes from the variable
IMAP_READER_PASSWORD. A reader opens the inbox read-only, so it changes nothing itself.
"""
import contextlib
import imaplib
import os
import ssl
import sys


@contextlib.contextmanager
def inbox(timeout, readonly):
    host, port, cafile, user = sys.argv[1:5]
    context = ssl.create_default_context(cafile=cafile)
    with imaplib.IMAP4_SSL(host, int(port), ssl_context=context, timeout=timeout) as imap:
        imap.login(user, os.environ["IMAP_READER_PASSWORD"])
        imap.select("INBOX", readonly=readonly)
        yield imap


def read_only_inbox(timeout):
    return inbox(timeout, readonly=True)
