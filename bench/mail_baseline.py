#!/usr/bin/env python3
"""The mail benchmark's baseline: the data-mail job done with Python's standard library.

  mail_baseline.py maildir-send INBOX DATA          parts of 512000 bytes into the Maildir INBOX (mailbox, email)
  mail_baseline.py maildir-retrieve INBOX OUT       collects, joins and removes them again, writing OUT
  mail_baseline.py net-send SMTP_PORT CAFILE DATA    the same through SMTPS with login (smtplib)
  mail_baseline.py net-retrieve IMAPS_PORT CAFILE OUT  and back over IMAPS (imaplib)
No compression on either side: the job compared is the mail handling.
"""
import email
import email.message
import email.parser
import email.policy
import imaplib
import mailbox
import re
import smtplib
import ssl
import sys
import uuid

PART = 512000
SUBJECT = re.compile(r'^SWEv(.*)-ID(\d{4})-(\{.*\})\((\d+)/(\d+)\)$')


def messages(data):
    guid = '{%s}' % str(uuid.uuid4()).upper()
    count = (len(data) + PART - 1) // PART
    for x in range(1, count + 1):
        m = email.message.EmailMessage()
        m['From'], m['To'] = 'store1@example.test', 'hq@example.test'
        m['Subject'] = 'SWEv7.5-ID0042-%s(%d/%d)' % (guid, x, count)
        m.set_content(' ')
        m.add_attachment(data[(x - 1) * PART:x * PART], maintype='application', subtype='octet-stream',
                         filename='[SWEv7.5 data file]')
        yield m


def join(found):
    """found: list of (key, subject, message bytes) in the order received; returns (data, keys) or None."""
    current, count, parts, keys = None, 0, {}, []
    for key, subject, raw in found:
        match = SUBJECT.match(subject or '')
        if not match:
            continue
        if current is None:
            current, count = match.group(3), int(match.group(5))
        if match.group(3) != current:
            continue
        m = email.message_from_bytes(raw(), policy=email.policy.default)
        (attachment,) = list(m.iter_attachments())
        parts[int(match.group(4))] = attachment.get_content()
        keys.append(key)
        if len(parts) == count:
            return b''.join(parts[i] for i in range(1, count + 1)), keys
    return None


def main():
    mode = sys.argv[1]
    if mode == 'maildir-send':
        box = mailbox.Maildir(sys.argv[2], create=False)
        for m in messages(open(sys.argv[3], 'rb').read()):
            box.add(m)
    elif mode == 'maildir-retrieve':
        box = mailbox.Maildir(sys.argv[2], create=False)
        keys = sorted(box.keys())
        found = []
        for key in keys:
            with box.get_file(key) as f:
                header = email.parser.BytesHeaderParser(policy=email.policy.default).parse(f)
            found.append((key, header['Subject'], lambda key=key: box.get_bytes(key)))
        data, used = join(found)
        open(sys.argv[3], 'wb').write(data)
        for key in used:
            box.remove(key)
    elif mode == 'net-send':
        context = ssl.create_default_context(cafile=sys.argv[3])
        with smtplib.SMTP_SSL('localhost', int(sys.argv[2]), context=context, timeout=60) as smtp:
            smtp.login('store1@example.test', 'secret1')
            for m in messages(open(sys.argv[4], 'rb').read()):
                smtp.send_message(m)
    elif mode == 'net-retrieve':
        context = ssl.create_default_context(cafile=sys.argv[3])
        with imaplib.IMAP4_SSL('localhost', int(sys.argv[2]), ssl_context=context, timeout=60) as imap:
            imap.login('hq@example.test', 'secret2')
            imap.select('INBOX')
            _, uids = imap.uid('SEARCH', None, 'ALL')
            uids = uids[0].split()
            found = []
            if uids:
                _, headers = imap.uid('FETCH', b','.join(uids), '(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
                subjects = {}
                for item in headers:
                    if isinstance(item, tuple):
                        uid = re.search(rb'UID (\d+)', item[0]).group(1)
                        subjects[uid] = email.message_from_bytes(item[1], policy=email.policy.default)['Subject']
                for uid in uids:
                    def fetch(uid=uid):
                        _, body = imap.uid('FETCH', uid, '(BODY.PEEK[])')
                        return body[0][1]
                    found.append((uid, subjects.get(uid), fetch))
            data, used = join(found)
            open(sys.argv[4], 'wb').write(data)
            imap.uid('STORE', b','.join(used), '+FLAGS.SILENT', '(\\Deleted)')
            imap.expunge()
    else:
        sys.exit('unknown mode ' + mode)


if __name__ == '__main__':
    main()
