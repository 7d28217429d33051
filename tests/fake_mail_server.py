#!/usr/bin/env python3
"""Scripted IMAP, POP3 and SMTP servers on loopback for the mail store tests.

Usage: fake_mail_server.py SCENARIO LOG
Listens on 127.0.0.1 (a port the system picks), prints the port on a line of its own, then serves up to
eight connections one after another with the scenario's script. Every line it receives is appended to LOG
(one a line, as received), so that a test can check what was sent and what was not. It never connects
anywhere, and it ends by itself after 60 seconds.
"""
import signal
import socket
import sys
import time


class Peer:
    def __init__(self, conn, log):
        self.conn = conn
        self.file = conn.makefile("rb")
        self.log = log

    def say(self, text):
        self.conn.sendall(text if isinstance(text, bytes) else text.encode())

    def line(self):
        data = self.file.readline(1 << 20)
        if not data:
            raise EOFError
        text = data.rstrip(b"\r\n").decode("latin-1")
        with open(self.log, "a", encoding="latin-1") as out:
            out.write(text + "\n")
        return text

    def command(self):
        """An IMAP command: its tag and the rest, upper case for the verb."""
        text = self.line()
        tag, _, rest = text.partition(" ")
        return tag, rest

    def trickle(self, data, pause):
        for i in range(len(data)):
            self.conn.sendall(data[i:i + 1])
            time.sleep(pause)


def message(uid, size=0):
    body = "x" * size
    return f"Subject: message {uid}\r\nFrom: a@example.test\r\n\r\nbody of {uid}\r\n{body}".encode()


def literal(data):
    return b"{%d}\r\n" % len(data) + data


# ---------------------------------------------------------------------------------------------------------
# IMAP


class Mailbox:
    def __init__(self, uids, uidvalidity=7, marked=()):
        self.uids = list(uids)
        self.uidvalidity = uidvalidity
        self.deleted = set(marked)  # the UIDs marked \Deleted
        self.marked_by_others = set(marked)


def expunge(peer, tag, box, which=None):
    """Removes the messages marked \\Deleted (of `which` only, when given), each announced."""
    news = []
    for uid in [u for u in box.uids if u in box.deleted and (which is None or u in which)]:
        news.append(f"* {box.uids.index(uid) + 1} EXPUNGE\r\n")
        box.uids.remove(uid)
        box.deleted.discard(uid)
    peer.say("".join(news) + f"{tag} OK done\r\n")


def uid_set(text, uids):
    """The UIDs of `uids` (ascending) that the sequence set `text` names."""
    ranges = []
    for part in text.split(","):
        low, _, high = part.partition(":")
        high = high or low
        ranges.append((int(low), max(uids) if high == "*" else int(high)))
    return [u for u in uids if any(low <= u <= high for low, high in ranges)]


def fields(items):
    """The HEADER.FIELDS section a fetch asked for, as the answer names it."""
    return items[items.upper().index("HEADER.FIELDS"):items.index("]")].encode()


def answer_fetch(uid, seq, items):
    """The answer of a well-behaved server to a UID FETCH of one message."""
    if "HEADER.FIELDS" in items.upper():
        return (b"* %d FETCH (UID %d BODY[%s] " % (seq, uid, fields(items)) +
                literal(b"Subject: message %d\r\nDate: Thu, 24 Dec 2026 04:00:00 +0000\r\n\r\n" % uid) +
                b")\r\n")
    section = "HEADER" if "[HEADER]" in items.upper() else ""
    data = message(uid)
    if section:
        data = data.split(b"\r\n\r\n")[0] + b"\r\n\r\n"
    return b"* %d FETCH (UID %d BODY[%s] " % (seq, uid, section.encode()) + literal(data) + b")\r\n"


def imap(peer, box, capabilities="IMAP4rev1 UIDPLUS", quirks=(), on_fetch=None, on_starttls=None):
    """A small IMAP server over `box`; `quirks` bend its answers for a scenario."""
    peer.say(f"* OK [CAPABILITY {capabilities}] fake ready\r\n")
    while True:
        tag, rest = peer.command()
        verb = rest.split(" ")[0].upper()
        if verb == "CAPABILITY":
            peer.say(f"* CAPABILITY {capabilities}\r\n{tag} OK done\r\n")
        elif verb == "STARTTLS":
            if on_starttls:
                on_starttls(peer, tag)
                return
            peer.say(f"{tag} NO not now\r\n")
        elif verb == "LOGIN":
            peer.say(f"{tag} OK [CAPABILITY {capabilities}] logged in\r\n")
        elif verb in ("EXAMINE", "SELECT"):
            box.examined = getattr(box, "examined", 0) + 1
            if "renew" in quirks and box.examined == 2:
                box.uidvalidity += 1  # between the first listing (the sign-on's opening) and the second
            peer.say(f"* {len(box.uids)} EXISTS\r\n* OK [UIDVALIDITY {box.uidvalidity}] ok\r\n"
                     f"{tag} OK [READ-ONLY] done\r\n")
        elif verb == "STATUS":
            peer.say(f"* STATUS \"INBOX\" (UIDVALIDITY {box.uidvalidity})\r\n{tag} OK done\r\n")
        elif rest.upper().startswith("UID STORE") and "\\DELETED" in rest.upper():
            _, _, which, change = rest.split(" ", 3)
            for uid in uid_set(which, box.uids):
                (box.deleted.discard if change.startswith("-") else box.deleted.add)(uid)
            peer.say(f"{tag} OK done\r\n")
        elif rest.upper() == "UID SEARCH DELETED":
            marked = "".join(f" {u}" for u in box.uids if u in box.deleted)
            peer.say(f"* SEARCH{marked}\r\n{tag} OK done\r\n")
            if "others-unmark-after-search" in quirks:
                box.deleted -= box.marked_by_others  # another client changes its mind
        elif verb == "EXPUNGE":
            expunge(peer, tag, box)
        elif rest.upper().startswith("UID EXPUNGE"):
            if "UIDPLUS" not in capabilities.upper():
                peer.say(f"{tag} BAD no such command\r\n")
            else:
                expunge(peer, tag, box, uid_set(rest.split(" ")[2], box.uids))
        elif rest.upper().startswith("UID SEARCH"):
            shown = box.uids[:-1] if "short-search" in quirks else box.uids
            news = ""
            if "expunge-while-searched" in quirks and not getattr(box, "expunged", False):
                # Another client removes the last message while this search runs.
                box.expunged = True
                news = f"* {len(box.uids)} EXPUNGE\r\n"
                box.uids = box.uids[:-1]
            peer.say("* SEARCH " + " ".join(map(str, shown)) + f"\r\n{news}{tag} OK done\r\n")
        elif rest.upper().startswith("UID FETCH"):
            _, _, which, items = rest.split(" ", 3)
            chosen = uid_set(which, box.uids)
            out = []
            position = {u: i + 1 for i, u in enumerate(box.uids)}
            for uid in chosen:
                seq = position[uid]
                out.append((on_fetch or answer_fetch)(uid, seq, items))
            peer.say(b"".join(out) + f"{tag} OK done\r\n".encode())
        elif verb == "LOGOUT":
            peer.say(f"* BYE bye\r\n{tag} OK done\r\n")
            return
        else:
            peer.say(f"{tag} OK done\r\n")


def imap_big(peer):
    imap(peer, Mailbox(range(1, 100001)))


def imap_uidplus_marked(peer):
    imap(peer, Mailbox(range(1, 7), marked={4}))


def imap_no_uidplus(peer):
    imap(peer, Mailbox(range(1, 7)), capabilities="IMAP4rev1")


def imap_no_uidplus_marked(peer):
    """Another client has marked message 4 \\Deleted; it unmarks it after the first search for marks."""
    imap(peer, Mailbox(range(1, 7), marked={4}), capabilities="IMAP4rev1",
         quirks=("others-unmark-after-search",))


def imap_short_search(peer):
    imap(peer, Mailbox([3, 4, 5]), quirks=("short-search",))


def imap_expunged_while_listed(peer):
    imap(peer, Mailbox([3, 4, 5]), quirks=("expunge-while-searched",))


def imap_wrong_uid(peer):
    # The fetch of 101 is answered with the message of 102.
    def fetch(uid, seq, items):
        if "HEADER.FIELDS" in items.upper():
            return b"* %d FETCH (UID %d BODY[%s] " % (seq, uid, fields(items)) + literal(b"Subject: s\r\n\r\n") + b")\r\n"
        return b"* %d FETCH (UID %d BODY[] " % (seq + 1, uid + 1) + literal(message(uid + 1)) + b")\r\n"
    imap(peer, Mailbox([101, 102]), on_fetch=fetch)


def imap_unsolicited_flags(peer):
    def fetch(uid, seq, items):
        news = b"* %d FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 1 FLAGS ())\r\n" % seq
        return news + answer_fetch(uid, seq, items).replace(b"FETCH (UID %d " % uid, b"FETCH (UID %d FLAGS () " % uid)
    imap(peer, Mailbox([5]), on_fetch=fetch)


def imap_renewed(peer):
    imap(peer, Mailbox([1, 2]), quirks=("renew",))


def imap_starttls_refused(peer):
    imap(peer, Mailbox([1]), capabilities="IMAP4rev1 STARTTLS")


def imap_no_starttls(peer):
    imap(peer, Mailbox([1]), capabilities="IMAP4rev1")


def imap_huge_literal(peer):
    def fetch(uid, seq, items):
        if "HEADER.FIELDS" in items.upper():
            return b"* %d FETCH (UID %d BODY[%s] {999999999999}\r\n" % (seq, uid, fields(items))
        return b"* %d FETCH (UID %d BODY[] {999999999999}\r\nxxxx" % (seq, uid)
    imap(peer, Mailbox([1]), on_fetch=fetch)


def trickling(peer, uids):
    """Every message of `uids` trickles, a byte a quarter second: each fetch would take its whole
    deadline."""
    def fetch(uid, seq, items):
        if "HEADER.FIELDS" in items.upper():
            return b"* %d FETCH (UID %d BODY[%s] NIL)\r\n" % (seq, uid, fields(items))
        data = message(uid, 200)
        peer.say(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, len(data)))
        peer.trickle(data, 0.25)
        return b")\r\n"
    imap(peer, Mailbox(uids), on_fetch=fetch)


def imap_trickle(peer):
    trickling(peer, [1])


def imap_trickle_three(peer):
    trickling(peer, [1, 2, 3])


def search_flood(peer, exists):
    """Opens a mailbox said to hold `exists` messages, then floods the SEARCH answer faster than it can
    be read."""
    peer.say("* OK [CAPABILITY IMAP4rev1] fake ready\r\n")
    while True:
        tag, rest = peer.command()
        if rest.upper().startswith("UID SEARCH"):
            peer.say("* SEARCH")
            flood(peer, b" 4294967295" * 6000)
            return
        if rest.upper().startswith(("EXAMINE", "SELECT")):
            peer.say(f"* {exists} EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK done\r\n")
        else:
            peer.say(f"{tag} OK done\r\n")


def imap_endless_search(peer):
    """A SEARCH line that never ends, in a mailbox of a plausible size."""
    search_flood(peer, 900000)


def imap_lying_exists(peer):
    """Says the mailbox holds 4294967295 messages, then floods the SEARCH answer."""
    search_flood(peer, 4294967295)


def imap_shrinking_exists(peer):
    """The count goes down during the search with no EXPUNGE, and the search misses a message."""
    box = Mailbox([3, 4, 5])
    peer.say("* OK [CAPABILITY IMAP4rev1] fake ready\r\n")
    while True:
        tag, rest = peer.command()
        if rest.upper().startswith("UID SEARCH"):
            peer.say(f"* 2 EXISTS\r\n* SEARCH 3 5\r\n{tag} OK done\r\n")
        elif rest.upper().startswith(("EXAMINE", "SELECT")):
            peer.say(f"* {len(box.uids)} EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK done\r\n")
        elif rest.upper().startswith("LOGOUT"):
            return
        else:
            peer.say(f"{tag} OK done\r\n")


def imap_junk_literals(peer):
    """Answers the fetch of a message with many large junk items before its body."""
    def fetch(uid, seq, items):
        if "HEADER.FIELDS" in items.upper():
            return b"* %d FETCH (UID %d BODY[%s] NIL)\r\n" % (seq, uid, fields(items))
        # Each item within the message limit (64 MiB), all of them together past it.
        junk = b"".join(b"X-JUNK%d " % i + literal(b"j" * (40 << 20)) + b" " for i in range(2))
        return b"* %d FETCH (UID %d " % (seq, uid) + junk + b"BODY[] " + literal(message(uid)) + b")\r\n"
    imap(peer, Mailbox([1]), on_fetch=fetch)


def flood(peer, chunk, seconds=30):
    """Sends `chunk` again and again for at most `seconds`, as fast as the client takes it."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peer.say(chunk)


def imap_silent_fetch(peer):
    def fetch(uid, seq, items):
        if "HEADER.FIELDS" in items.upper():
            return b"* %d FETCH (UID %d BODY[%s] NIL)\r\n" % (seq, uid, fields(items))
        time.sleep(30)
        return b""
    imap(peer, Mailbox([1]), on_fetch=fetch)


def imap_garbage(peer):
    def fetch(uid, seq, items):
        return b"* %d FETCH (UID %d BODY[%s] (((((\r\n" % (seq, uid, fields(items))
    imap(peer, Mailbox([1]), on_fetch=fetch)


# ---------------------------------------------------------------------------------------------------------
# POP3


def pop3(peer, messages, capabilities=("UIDL", "TOP"), on_retr=None):
    """A small POP3 server: `messages` is a list of (uidl, bytes)."""
    peer.say("+OK fake ready\r\n")
    deleted = set()
    while True:
        text = peer.line()
        verb, _, arg = text.partition(" ")
        verb = verb.upper()
        if verb == "CAPA":
            peer.say("+OK\r\n" + "".join(c + "\r\n" for c in capabilities) + ".\r\n")
        elif verb == "STLS":
            peer.say("-ERR not now\r\n")
        elif verb in ("USER", "PASS", "NOOP", "RSET"):
            peer.say("+OK\r\n")
        elif verb == "STAT":
            peer.say(f"+OK {len(messages)} {sum(len(m) for _, m in messages)}\r\n")
        elif verb == "UIDL":
            peer.say("+OK\r\n" + "".join(f"{i + 1} {u}\r\n" for i, (u, _) in enumerate(messages)) + ".\r\n")
        elif verb in ("RETR", "TOP"):
            number = int(arg.split(" ")[0])
            data = messages[number - 1][1]
            if verb == "TOP":
                data = data.split(b"\r\n\r\n")[0] + b"\r\n\r\n"
            if on_retr and verb == "RETR":
                on_retr(peer, data)
                return
            peer.say(b"+OK\r\n" + data.replace(b"\r\n.", b"\r\n..") + b"\r\n.\r\n")
        elif verb == "DELE":
            deleted.add(int(arg))
            peer.say("+OK\r\n")
        elif verb == "QUIT":
            peer.say("+OK bye\r\n")
            return
        else:
            peer.say("-ERR what\r\n")


def pop3_cut_retr(peer):
    def cut(peer, data):
        peer.say(b"+OK\r\n" + data[: len(data) // 2])
        peer.conn.shutdown(socket.SHUT_WR)
    pop3(peer, [("a1", message(1, 100))], on_retr=cut)


def pop3_duplicate_uidl(peer):
    pop3(peer, [("same", message(1)), ("other", message(2)), ("same", message(3))])


def pop3_three(peer):
    pop3(peer, [("u1", message(1)), ("u2", message(2)), ("u3", message(3))])


def pop3_hundred_thousand(peer):
    pop3(peer, [(f"u{i}", message(i)) for i in range(1, 100001)])


def pop3_answering(peer, stat, uidl):
    """A POP3 server that answers STAT with `stat` and UIDL by calling `uidl(peer)` (true: end the
    session), CAPA with UIDL and everything else with +OK."""
    peer.say("+OK fake ready\r\n")
    while True:
        verb = peer.line().split(" ")[0].upper()
        if verb == "STAT":
            peer.say(f"+OK {stat}\r\n")
        elif verb == "UIDL":
            if uidl(peer):
                return
        elif verb == "CAPA":
            peer.say("+OK\r\nUIDL\r\n.\r\n")
        elif verb == "QUIT":
            peer.say("+OK bye\r\n")
            return
        else:
            peer.say("+OK\r\n")


def pop3_lying_stat(peer):
    """Says the maildrop holds 4294967295 messages, then floods the UIDL listing."""
    def uidl(peer):
        peer.say("+OK\r\n")
        flood(peer, b"".join(b"%d u%d\r\n" % (i, i) for i in range(1, 5001)))
        return True
    pop3_answering(peer, "4294967295 0", uidl)


def pop3_repeated_number(peer):
    """Lists one message number twice, under two ids."""
    pop3_answering(peer, "2 100", lambda peer: peer.say("+OK\r\n1 first\r\n1 second\r\n.\r\n"))


def pop3_stls_refused(peer):
    pop3(peer, [("u1", message(1))], capabilities=("UIDL", "STLS"))


# ---------------------------------------------------------------------------------------------------------
# SMTP


def smtp(peer, extensions=("8BITMIME",), replies=None):
    """A small SMTP server; `replies` maps a verb (or "." for the end of the data) to its reply."""
    replies = replies or {}
    peer.say("220 fake.test ESMTP\r\n")
    while True:
        text = peer.line()
        verb = text.split(" ")[0].split(":")[0].upper()
        if verb == "EHLO":
            lines = ["fake.test"] + list(extensions)
            peer.say("".join(f"250-{l}\r\n" for l in lines[:-1]) + f"250 {lines[-1]}\r\n")
        elif verb == "DATA":
            peer.say("354 go on\r\n")
            while peer.line() != ".":
                pass
            reply = replies.get(".", "250 2.0.0 queued\r\n")
            if callable(reply):
                reply(peer)
            else:
                peer.say(reply)
        elif verb == "QUIT":
            peer.say("221 bye\r\n")
            return
        elif verb in replies:
            reply = replies[verb]
            peer.say(reply(text) if callable(reply) else reply)
        else:
            peer.say("250 ok\r\n")


def smtp_long_final(peer):
    smtp(peer, replies={".": "".join(f"250-line {i}\r\n" for i in range(20000)) + "250 2.0.0 queued\r\n"})


def smtp_endless_after_data(peer):
    """Answers the message data with "250-" lines that never end, sent faster than they can be read."""
    def endless(peer):
        flood(peer, b"".join(b"250-line %06d of a reply that goes on and on\r\n" % i for i in range(20000)))
    smtp(peer, replies={".": endless})


FILLERS = tuple(f"X-FILLER-{i}" for i in range(100))


def smtp_late_starttls(peer):
    smtp(peer, extensions=FILLERS + ("STARTTLS", "AUTH PLAIN"),
         replies={"STARTTLS": "454 4.7.0 TLS not available\r\n"})


def smtp_late_auth(peer):
    smtp(peer, extensions=FILLERS + ("AUTH PLAIN",), replies={"AUTH": "235 2.7.0 accepted\r\n"})


def smtp_starttls_454(peer):
    smtp(peer, extensions=("STARTTLS", "8BITMIME"), replies={"STARTTLS": "454 4.7.0 TLS not available\r\n"})


def smtp_rcpt_450(peer):
    smtp(peer, replies={"RCPT": "450 4.2.0 mailbox busy\r\n"})


def smtp_auth_echo(peer):
    smtp(peer, extensions=("AUTH PLAIN LOGIN",),
         replies={"AUTH": lambda text: f"535 5.7.8 bad credentials {text.split(' ')[-1]}\r\n"})


def smtp_silent_after_data(peer):
    smtp(peer, replies={".": lambda peer: time.sleep(30)})


def smtp_auth(peer):
    smtp(peer, extensions=("AUTH PLAIN",), replies={"AUTH": "235 2.7.0 accepted\r\n"})


def smtp_close_after_one(peer):
    """Takes one message on each connection, then closes it without a word (as an idle timeout does)."""
    def close(peer):
        peer.say("250 2.0.0 queued\r\n")
        raise EOFError

    smtp(peer, extensions=("AUTH PLAIN",), replies={"AUTH": "235 2.7.0 accepted\r\n", ".": close})


def smtp_421_on_second(peer):
    """Takes one message, then answers the next MAIL FROM with 421 and closes."""
    state = {"mails": 0}

    def mail(text):
        state["mails"] += 1
        return "250 ok\r\n" if state["mails"] == 1 else "421 4.4.2 idle too long\r\n"

    smtp(peer, replies={"MAIL": mail})


def smtp_cut_after_data(peer):
    """Closes the connection after the data, before its reply: the message may have been taken."""
    def cut(peer):
        raise EOFError

    smtp(peer, replies={".": cut})


def main():
    scenario = globals()[sys.argv[1]]
    log = sys.argv[2]
    signal.alarm(60)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print(server.getsockname()[1], flush=True)
    for _ in range(8):
        conn, _ = server.accept()
        try:
            scenario(Peer(conn, log))
        except (EOFError, ConnectionError, BrokenPipeError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
