#!/usr/bin/env python3
"""Independent reader for the network mail tests: lists a mailbox over IMAPS with Python's imaplib and email.

Usage: imap_reader.py HOST PORT CAFILE USER   (the password comes from the variable IMAP_READER_PASSWORD)
Prints one block per message, in UID order, every text in hex so that any byte survives:
  MESSAGE <uid>
  SUBJECT <hex>
  BODY <hex>                  (the first text/plain part that is not an attachment)
  ATTACHMENT <hex name> <hex bytes>
"""
import email
import email.policy

from imap_inbox import read_only_inbox


def main():
    with read_only_inbox(timeout=20) as imap:
        _, data = imap.uid("SEARCH", None, "ALL")
        for uid in sorted(int(u) for u in data[0].split()):
            _, parts = imap.uid("FETCH", str(uid), "(BODY.PEEK[])")
            message = email.message_from_bytes(parts[0][1], policy=email.policy.default)
            print("MESSAGE", uid)
            print("SUBJECT", str(message["subject"] or "").encode().hex() or "-")
            body = None
            for part in message.walk():
                if part.is_multipart():
                    continue
                if body is None and part.get_content_type() == "text/plain" and not part.get_filename():
                    body = part.get_payload(decode=True) or b""
                    print("BODY", body.hex() or "-")
                else:
                    name = (part.get_filename() or "").encode()
                    print("ATTACHMENT", name.hex() or "-", (part.get_payload(decode=True) or b"").hex() or "-")


if __name__ == "__main__":
    main()
