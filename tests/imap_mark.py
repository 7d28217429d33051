#!/usr/bin/env python3
"""Another client of a test mailbox for the network mail tests: marks messages \\Deleted with Python's
imaplib, and expunges nothing.

Usage: imap_mark.py HOST PORT CAFILE USER UIDS   (the password comes from the variable IMAP_READER_PASSWORD)
UIDS is an IMAP UID set ("3" or "3,7:9").
"""
import sys

from imap_inbox import inbox


def main():
    with inbox(timeout=60, readonly=False) as imap:
        status, _ = imap.uid("STORE", sys.argv[5], "+FLAGS.SILENT", "(\\Deleted)")
        if status != "OK":
            sys.exit("the store was refused")
        # No CLOSE, which would expunge: the log-out leaves the marks as they are.
    print("marked")


if __name__ == "__main__":
    main()
