#!/usr/bin/env python3
"""Fills a Maildir with many small messages at once, written straight into new/ (no mail server involved).

Usage: fill_maildir.py MAILDIR COUNT
Message i (0 based) has the subject "fill <i>" and a short body. The folders are made as needed and, when
run as root, given to the user nobody, as the test mail servers keep them.
"""
import os
import sys


def main():
    maildir, count = sys.argv[1], int(sys.argv[2])
    owner = None
    if os.geteuid() == 0:
        owner = (65534, 65534)
    for sub in ("", "new", "cur", "tmp"):
        path = os.path.join(maildir, sub)
        os.makedirs(path, exist_ok=True)
        if owner:
            os.chown(path, *owner)
    new = os.path.join(maildir, "new")
    for i in range(count):
        text = (f"From: shop@example.test\r\nTo: hq@example.test\r\nSubject: fill {i}\r\n"
                f"Date: Thu, 24 Dec 2026 04:00:00 +0000\r\nMessage-ID: <fill{i}@example.test>\r\n\r\n"
                f"body of fill {i}\r\n")
        path = os.path.join(new, f"1766548800.M{i:06d}P1.fill")
        with open(path, "w", newline="") as out:
            out.write(text)
        if owner:
            os.chown(path, *owner)
    print(count)


if __name__ == "__main__":
    main()
