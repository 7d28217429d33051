#!/usr/bin/env python3
"""Independent check of a mailbox's flags for the network mail tests, with Python's imaplib.

Usage: imap_flags.py HOST PORT CAFILE USER   (the password comes from the variable IMAP_READER_PASSWORD)
Prints one line per message, in UID order: "<uid> <flags>" (the flags as the server lists them, "-" for
none). The mailbox is opened read-only, so the check itself changes nothing.
"""
import re

from imap_inbox import read_only_inbox


def main():
    with read_only_inbox(timeout=60) as imap:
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
