#!/usr/bin/env python3
"""Independent check of a mailbox's flags for the network mail tests, with Python's imaplib.

Usage: imap_flags.py HOST PORT CAFILE USER   (the password comes from the variable IMAP_READER_PASSWORD)
Prints one line per message, in UID order: "<uid> <flags>" (the flags as the server lists them, "-" for
none). The mailbox is opened read-only, so the check itself changes nothing.
"""
import imaplib
import os
import re
import ssl
import sys


def main():
    host, port, cafile, user = sys.argv[1:5]
    context = ssl.create_default_context(cafile=cafile)
    with imaplib.IMAP4_SSL(host, int(port), ssl_context=context, timeout=60) as imap:
        imap.login(user, os.environ["IMAP_READER_PASSWORD"])
        imap.select("INBOX", readonly=True)
        _, data = imap.uid("FETCH", "1:*", "(UID FLAGS)")
        for item in data:
            if not item:
                continue
            text = item.decode() if isinstance(item, bytes) else item[0].decode()
            uid = re.search(r"UID (\d+)", text).group(1)
            flags = re.search(r"FLAGS \(([^)]*)\)", text).group(1).strip()
            print(uid, flags or "-")


if __name__ == "__main__":
    main()
