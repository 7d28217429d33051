#!/usr/bin/env python3
"""The baseline of the IMAP retrieval benchmark: one data-mail transfer collected with Python's imaplib.

Usage: imap_retrieve.py HOST PORT CAFILE USER OUT   (the password comes from the variable IMAP_PASSWORD)
Logs in over IMAPS, selects INBOX, does a UID SEARCH ALL, fetches the subjects in batches of 1000 UIDs,
fetches the mails of the first transfer it finds (subjects "SWEv...-ID....-{GUID}(x/n)"), joins their
attachments into OUT, then marks those mails \\Deleted and expunges them by UID. Prints "<seconds> <bytes>",
the time from connecting to the expunge.
"""
import email
import email.policy
import imaplib
import os
import re
import ssl
import sys
import time

SUBJECT = re.compile(rb'^Subject: SWEv[^\r\n]*-ID\d{4}-(\{[^}]*\})\((\d+)/(\d+)\)', re.M)


def main():
    host, port, cafile, user, out = sys.argv[1:6]
    start = time.perf_counter()
    context = ssl.create_default_context(cafile=cafile)
    with imaplib.IMAP4_SSL(host, int(port), ssl_context=context, timeout=60) as imap:
        imap.login(user, os.environ["IMAP_PASSWORD"])
        imap.select("INBOX")
        _, data = imap.uid("SEARCH", None, "ALL")
        uids = data[0].split()
        guid, count, parts = None, 0, {}
        for first in range(0, len(uids), 1000):
            batch = b",".join(uids[first:first + 1000]).decode()
            _, answers = imap.uid("FETCH", batch, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            for answer in answers:
                if not isinstance(answer, tuple):
                    continue
                match = SUBJECT.search(answer[1])
                if not match or (guid is not None and match.group(1) != guid):
                    continue
                guid, count = match.group(1), int(match.group(3))
                parts.setdefault(int(match.group(2)), re.search(rb"UID (\d+)", answer[0]).group(1))
        data = b""
        for number in range(1, count + 1):
            _, body = imap.uid("FETCH", parts[number], "(BODY.PEEK[])")
            mail = email.message_from_bytes(body[0][1], policy=email.policy.default)
            (attachment,) = list(mail.iter_attachments())
            data += attachment.get_content()
        with open(out, "wb") as target:
            target.write(data)
        used = b",".join(parts.values()).decode()
        imap.uid("STORE", used, "+FLAGS.SILENT", "(\\Deleted)")
        imap.uid("EXPUNGE", used)
    print(f"{time.perf_counter() - start:.6f} {len(data)}")


if __name__ == "__main__":
    main()
