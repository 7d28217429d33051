#!/usr/bin/env python3
"""The baseline of the IMAP listing benchmark: the subjects of a mailbox with Python's imaplib.

Usage: imap_subjects.py HOST PORT CAFILE USER   (the password comes from the variable IMAP_PASSWORD)
Logs in over IMAPS, selects INBOX read-only, does a UID SEARCH ALL and fetches
BODY.PEEK[HEADER.FIELDS (SUBJECT)] in batches of 1000 UIDs. Prints "<seconds> <subjects>", the time from
connecting to the last subject.
"""
import imaplib
import os
import ssl
import sys
import time


def main():
    host, port, cafile, user = sys.argv[1:5]
    start = time.perf_counter()
    context = ssl.create_default_context(cafile=cafile)
    with imaplib.IMAP4_SSL(host, int(port), ssl_context=context, timeout=60) as imap:
        imap.login(user, os.environ["IMAP_PASSWORD"])
        imap.select("INBOX", readonly=True)
        _, data = imap.uid("SEARCH", None, "ALL")
        uids = data[0].split()
        subjects = 0
        for first in range(0, len(uids), 1000):
            batch = b",".join(uids[first:first + 1000]).decode()
            _, parts = imap.uid("FETCH", batch, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            subjects += sum(1 for part in parts if isinstance(part, tuple) and part[1].startswith(b"Subject:"))
    print(f"{time.perf_counter() - start:.6f} {subjects}")


if __name__ == "__main__":
    main()
