// The event loop and the TCP socket control, on loopback with ports chosen by the system.
#include "swmail/socket_control.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <numeric>
#include <optional>
#include <vector>

#include "support/errors.hpp"
#include "support/loopback.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"

namespace swmail {
namespace {

using namespace std::chrono_literals;

using test::RunFor;

using test::ErrorNumberOf;

TEST(EventLoopTest, PostedWorkRunsOnlyFromTheLoop) {
  EventLoop loop;
  int runs = 0;
  loop.Post([&] {
    ++runs;
    loop.Post([&] { ++runs; });  // becomes ready while pumping: runs in the same pass
  });
  // Posting only queues the work; nothing runs until the loop is pumped.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(loop.PumpOnce(), 2u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(loop.PumpOnce(), 0u);  // nothing ready: returns at once
}

TEST(EventLoopTest, WaitsEndAtTheDeadlineOrWhenNothingIsPending) {
  EventLoop loop;
  const auto start = EventLoop::Clock::now();
  EXPECT_FALSE(RunFor(
      loop, [] { return false; }, 10s));  // nothing pending at all: no wait
  // The limit is generous for slow machines, yet well under the 10 seconds that a real wait would
  // take.
  EXPECT_LT(EventLoop::Clock::now() - start, 5s);

  LoopTimer late(loop);
  // A pending timer far in the future gives the loop something to wait for, so this wait really
  // lasts until the deadline instead of ending at once.
  late.Start(10s, [] {});
  const auto deadline = EventLoop::Clock::now() + 30ms;
  EXPECT_FALSE(loop.RunOneUntil(deadline));
  EXPECT_GE(EventLoop::Clock::now(), deadline);
  EXPECT_TRUE(late.Pending());
}

TEST(EventLoopTest, TimersFireOnceAndCanBeCancelledOrDestroyedFromTheirCallback) {
  EventLoop loop;
  int fired = 0;
  LoopTimer cancelled(loop);
  // Adding 100 would make a cancelled timer that fires anyway stand out from the expected count of
  // 1.
  cancelled.Start(1ms, [&] { fired += 100; });
  cancelled.Cancel();
  // The timer is held by pointer so that its own callback can destroy it, after which the loop
  // must not touch it again.
  auto self = std::make_unique<LoopTimer>(loop);
  self->Start(1ms, [&] {
    ++fired;
    self.reset();
  });
  EXPECT_TRUE(RunFor(loop, [&] { return self == nullptr; }));
  // One more pass gives a second firing or the cancelled timer a chance to show.
  loop.PumpOnce();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(cancelled.Pending());
}

// A listening control and a connecting one on the same loop, with every notification recorded.
struct Pair {
  struct Log {
    std::vector<std::int32_t> requests;
    std::int32_t arrivals = 0;
    int connects = 0, closes = 0, completes = 0;
    std::vector<std::int16_t> errors;
    std::vector<std::pair<std::int32_t, std::int32_t>> progress;
    ByteArray received;
  };

  // The loop is declared before the controls built on it, so it is created first and destroyed
  // last.
  EventLoop loop;
  SocketControl server{loop}, client{loop};
  Log s, c;
  bool accept = true;
  std::string requestPeer;

  // Builds a listener that writes each notification into `log`. It keeps references, so both the
  // control and the log have to live as long as the listener is used.
  static SocketControl::Listener Recording(SocketControl& control, Log& log) {
    SocketControl::Listener l;
    l.DataArrival = [&control, &log](std::int32_t total) {
      ++log.arrivals;
      ByteArray chunk;
      control.GetData(chunk);
      // The announced total must equal what one `GetData` call then returns.
      EXPECT_EQ(static_cast<std::size_t>(total), chunk.size());
      log.received.insert(log.received.end(), chunk.begin(), chunk.end());
    };
    l.Connect = [&log] { ++log.connects; };
    l.Close = [&log] { ++log.closes; };
    l.Error = [&log](std::int16_t number, const std::string& description, std::int32_t, const std::string&,
                     const std::string&, std::int32_t, bool& cancel) {
      EXPECT_FALSE(description.empty());
      cancel = true;
      log.errors.push_back(number);
    };
    l.SendProgress = [&log](std::int32_t sent, std::int32_t remaining) {
      log.progress.emplace_back(sent, remaining);
    };
    l.SendComplete = [&log] { ++log.completes; };
    return l;
  }

  Pair() {
    auto sl = Recording(server, s);
    // The server has one control for both roles: it stops listening and then accepts the request,
    // so the same object becomes the connection. A test that needs a second client must close it
    // and listen again.
    sl.ConnectionRequest = [this](std::int32_t id) {
      s.requests.push_back(id);
      // The peer's address can be read while the request is being handled; after a declined
      // request it is empty again.
      requestPeer = server.RemoteHostIP();
      // Returning without `Accept` declines the request.
      if (!accept)
        return;
      server.Close();
      server.Accept(id);
    };
    server.SetListener(sl);
    client.SetListener(Recording(client, c));
    // Port 0 lets the system choose a free one; `LocalPort` tells the real number after `Listen`.
    server.SetLocalPort(0);
    server.Listen();
  }

  // Pumps the shared loop until the condition holds and returns false if it does not come about.
  bool Run(const std::function<bool()>& done) { return RunFor(loop, done); }

  void Connect(const std::string& host = "127.0.0.1") {
    client.Connect(host, server.LocalPort());
    // Both ends are awaited, because the client can be connected before the server has accepted. A
    // failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(Run([&] { return c.connects == 1 && server.State() == sckConnected; }));
  }
};

TEST(SocketControlTest, ConnectsAcceptsAndMovesAFrameInPiecesWithProgress) {
  Pair p;
  EXPECT_EQ(p.server.State(), sckListening);
  EXPECT_NE(p.server.LocalPort(), 0);
  EXPECT_EQ(p.client.Name(), "ctlWinsock");
  p.client.Connect("127.0.0.1", p.server.LocalPort());
  EXPECT_EQ(p.c.connects, 0);  // never from inside the call that started it
  // Even a numeric address starts in the resolving state, and the connection moves on only while
  // the loop runs.
  EXPECT_EQ(p.client.State(), sckResolvingHost);
  ASSERT_TRUE(p.Run([&] { return p.c.connects == 1 && p.server.State() == sckConnected; }));
  EXPECT_EQ(p.client.State(), sckConnected);
  EXPECT_EQ(p.requestPeer, "127.0.0.1");
  EXPECT_EQ(p.server.RemoteHostIP(), "127.0.0.1");
  EXPECT_EQ(p.s.connects, 0);  // an accepted connection is no connect notification

  // Three full pieces and a remainder, so that the frame cannot go out in fewer than four steps if
  // no step exceeds a piece.
  ByteArray frame(3 * SocketControl::kSendPiece + 12345);
  // The bytes count up from 7 and go from 255 back to 0, so a lost or repeated byte shifts the
  // rest of the pattern.
  std::iota(frame.begin(), frame.end(), std::uint8_t{7});
  p.client.SendData(frame);
  // `SendData` has only queued the frame; progress is notified from the loop.
  EXPECT_TRUE(p.c.progress.empty());
  ASSERT_TRUE(p.Run([&] { return p.s.received.size() == frame.size() && p.c.completes == 1; }));
  EXPECT_EQ(p.s.received, frame);
  ASSERT_GE(p.c.progress.size(), 4u);
  std::int64_t sent = 0;
  for (std::size_t i = 0; i < p.c.progress.size(); ++i) {
    sent += p.c.progress[i].first;
    // Each notification carries the bytes just sent and the bytes still left. After a full first
    // piece, for example, 2 * kSendPiece + 12345 remain.
    EXPECT_EQ(p.c.progress[i].second, static_cast<std::int64_t>(frame.size()) - sent);
  }
  EXPECT_EQ(p.c.progress.back().second, 0);

  // A small frame goes out in one piece.
  p.c.progress.clear();
  p.server.SendData(ByteArray{'R', 'S', 'P', 0, 0, 0, 4, 1, 2, 3, 4});
  ASSERT_TRUE(p.Run([&] { return p.c.received.size() == 11 && p.s.completes == 1; }));
  ASSERT_EQ(p.s.progress.size(), 1u);
  EXPECT_EQ(p.s.progress[0], std::make_pair(11, 0));
}

TEST(SocketControlTest, PeerCloseIsNotifiedLocalCloseIsNot) {
  Pair p;
  p.Connect();
  p.client.Close();
  EXPECT_EQ(p.client.State(), sckClosed);
  ASSERT_TRUE(p.Run([&] { return p.s.closes == 1; }));
  // After the peer has closed, the control stays in this state until its owner calls `Close`.
  EXPECT_EQ(p.server.State(), sckClosing);
  p.server.Close();
  // A pass of the loop brings out any notification that a local close might have queued by
  // mistake.
  p.loop.PumpOnce();
  EXPECT_EQ(p.c.closes, 0);
  EXPECT_TRUE(p.c.errors.empty());
  EXPECT_TRUE(p.s.errors.empty());

  // The same port can be listened on again at once, and serves the next client.
  p.server.Listen();
  EXPECT_EQ(p.server.State(), sckListening);
  // `Connect` waits for exactly one connection, so the count from the first round has to be
  // cleared.
  p.c.connects = 0;
  p.Connect("localhost");
  EXPECT_EQ(p.s.requests.size(), 2u);
}

TEST(SocketControlTest, AResetIsToldApartFromAnOrderlyClose) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    Pair p;
    p.Connect();
    p.client.SendData(ByteArray{1, 2, 3});
    // The server must have read everything before it closes. On Linux, closing a socket with
    // unread data sends a reset, which would make the orderly case look like the other one.
    ASSERT_TRUE(p.Run([&] { return p.s.received.size() == 3; }));
    if (reset)
      p.server.CloseWithReset();
    else
      p.server.Close();
    ASSERT_TRUE(p.Run([&] { return p.c.closes == 1; }));
    // Both endings arrive as the same close notification, and only this flag tells them apart. A
    // local `Close` clears it.
    EXPECT_EQ(p.client.PeerReset(), reset);
    p.client.Close();
    EXPECT_FALSE(p.client.PeerReset());
  }
}

TEST(SocketControlTest, AKeptListeningSocketQueuesPeersUntilListeningResumes) {
  Pair p;
  p.server.SetKeepListeningSocket(true);
  p.Connect();  // the server closes its listener and takes this connection
  Pair::Log w;
  SocketControl waiting(p.loop);
  waiting.SetListener(Pair::Recording(waiting, w));
  waiting.Connect("127.0.0.1", p.server.LocalPort());
  // The system completes the connection, but the server takes it only once it listens again.
  ASSERT_TRUE(p.Run([&] { return w.connects == 1; }));
  waiting.SendData(ByteArray{'h', 'i'});
  // The condition is never met, so the loop gets its 100 ms in which a request that came too early
  // would be recorded.
  RunFor(
      p.loop, [] { return false; }, 100ms);
  EXPECT_EQ(p.s.requests.size(), 1u);
  p.server.Close();
  p.server.Listen();
  // The two bytes sent before the server accepted were kept by the system, and they arrive once
  // listening resumes and the waiting peer is taken.
  ASSERT_TRUE(p.Run([&] { return p.s.requests.size() == 2 && p.s.received.size() == 2; }));
  EXPECT_TRUE(w.errors.empty());
  EXPECT_EQ(w.closes, 0);

  // Without keeping it, a closed listener refuses.
  p.server.SetKeepListeningSocket(false);
  p.server.Close();
  SocketControl refused(p.loop);
  Pair::Log r;
  refused.SetListener(Pair::Recording(refused, r));
  refused.Connect("127.0.0.1", p.server.LocalPort());
  ASSERT_TRUE(p.Run([&] { return !r.errors.empty(); }));
  // 10061 is the Winsock number for a refused connection, reported in place of the system's own
  // errno.
  EXPECT_EQ(r.errors[0], 10061);
}

TEST(SocketControlTest, TheOutgoingQueueIsBounded) {
  Pair p;
  p.Connect();
  p.client.SetMaxOutgoingBytes(1000);
  // Without the loop running nothing leaves the queue.
  p.client.SendData(ByteArray(600, 1));
  // 600 bytes already wait, so another 600 would make 1200 and pass the bound of 1000. The frame
  // is refused as a whole, with the Winsock number for missing buffer space.
  EXPECT_EQ(ErrorNumberOf([&] { p.client.SendData(ByteArray(600, 2)); }), 10055);
  // 600 and 400 reach the bound exactly, which is allowed. That also shows that the refused frame
  // took up no room.
  p.client.SendData(ByteArray(400, 3));
  ASSERT_TRUE(p.Run([&] { return p.s.received.size() == 1000 && p.c.completes == 2; }));
  // One frame larger than the bound still goes when nothing else waits.
  p.client.SendData(ByteArray(5000, 4));
  // The count includes the 1000 bytes received earlier.
  ASSERT_TRUE(p.Run([&] { return p.s.received.size() == 6000; }));
  EXPECT_TRUE(p.c.errors.empty());
}

TEST(SocketControlTest, DeclinedRequestIsClosedAtOnceAndListeningGoesOn) {
  Pair p;
  p.accept = false;
  p.client.Connect("127.0.0.1", p.server.LocalPort());
  // The client does get connected first, because the system completes the connection before the
  // server decides; declining then shows as a close.
  ASSERT_TRUE(p.Run([&] { return p.c.closes == 1; }));
  EXPECT_EQ(p.s.requests.size(), 1u);
  EXPECT_EQ(p.server.State(), sckListening);
  EXPECT_EQ(p.server.RemoteHostIP(), "");
}

TEST(SocketControlTest, FailuresAreReportedOrRaised) {
  Pair p;
  const std::int32_t port = p.server.LocalPort();
  p.server.Close();  // nobody listens on that port any more
  p.client.Connect("127.0.0.1", port);
  ASSERT_TRUE(p.Run([&] { return !p.c.errors.empty(); }));
  // Connecting fails after the call has returned, so the failure arrives as a notification and the
  // state stays at error until `Close`.
  EXPECT_EQ(p.c.errors, std::vector<std::int16_t>{10061});
  EXPECT_EQ(p.client.State(), sckError);
  p.client.Close();

  SocketControl other(p.loop);
  other.SetBindAddress("127.0.0.1");
  other.Listen();
  // Misuse, by contrast, is raised at once from the call itself: sending without a connection,
  // listening twice, or accepting an unknown request.
  EXPECT_EQ(ErrorNumberOf([&] { p.client.SendData({1}); }), sckWrongState);
  EXPECT_EQ(ErrorNumberOf([&] { other.Listen(); }), sckInvalidOperation);
  EXPECT_EQ(ErrorNumberOf([&] { p.client.Accept(12345); }), sckInvalidArgument);
  EXPECT_EQ(ErrorNumberOf([&] { p.client.SetProtocol(1); }), sckInvalidArgument);
  SocketControl busy(p.loop);
  busy.SetBindAddress("127.0.0.1");
  // The port is already taken by `other` on the same address, which gives 10048, the Winsock
  // number for an address in use.
  busy.SetLocalPort(other.LocalPort());
  EXPECT_EQ(ErrorNumberOf([&] { busy.Listen(); }), 10048);
  busy.SetBindAddress("not an address");
  EXPECT_EQ(ErrorNumberOf([&] { busy.Listen(); }), sckInvalidArgument);
  // A failed `Listen` leaves the control closed and not half open.
  EXPECT_EQ(busy.State(), sckClosed);
}

// The descriptor of the socket listening on `port` in this process, or -1.
int ListeningDescriptor(std::int32_t port) {
  // The test needs the server's own socket, so it tries descriptor numbers one by one. Those that
  // are closed or are no socket make `getsockopt` fail and are passed over, and connected sockets
  // do not report that they accept connections.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    // The port is stored in network byte order, and its place is taken from the structure that
    // fits the address family.
    const int bound = address.ss_family == AF_INET ? ntohs(v4->sin_port) : ntohs(v6->sin6_port);
    if (bound == port)
      return fd;
  }
  return -1;
}

TEST(SocketControlTest, AcceptFailuresBackOffInsteadOfSpinning) {
  Pair p;
  // Shutting down the listening socket's receive side makes every accept fail (EINVAL) while the socket
  // stays readable: a lasting accept failure, like running out of file descriptors.
  const int listener = ListeningDescriptor(p.server.LocalPort());
  // The descriptor still belongs to the server control, so the test must not close it.
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  // Half a second of failing accepts: retrying at once would report thousands of errors.
  RunFor(
      p.loop, [] { return false; }, 500ms);
  EXPECT_GE(p.s.errors.size(), 1u);
  // Together the two bounds show that the failure is reported and that the retries are spaced out:
  // ten in 500 ms is one every 50 ms.
  EXPECT_LE(p.s.errors.size(), 10u);
  // A failing accept is not the end of listening; the control keeps its state and tries again.
  EXPECT_EQ(p.server.State(), sckListening);
  // Closing ends the retries.
  p.server.Close();
  const std::size_t errors = p.s.errors.size();
  RunFor(
      p.loop, [] { return false; }, 300ms);
  // A retry still scheduled after `Close` would add an error during these 300 ms.
  EXPECT_EQ(p.s.errors.size(), errors);
}

TEST(SocketControlTest, HandlerMayDestroyTheControl) {
  EventLoop loop;
  SocketControl server(loop);
  auto client = std::make_unique<SocketControl>(loop);
  bool gone = false;
  SocketControl::Listener sl;
  sl.ConnectionRequest = [&](std::int32_t id) {
    server.Close();
    server.Accept(id);
    // Sending straight after `Accept` guarantees that the client gets data to react to.
    server.SendData(ByteArray(100, 1));
  };
  server.SetListener(sl);
  SocketControl::Listener cl;
  cl.DataArrival = [&](std::int32_t) {
    // The control is destroyed inside its own notification, with the data still unread. After the
    // handler returns, the code that called it must not use the control any more.
    client.reset();
    gone = true;
  };
  cl.Close = [&] { ADD_FAILURE() << "no notification after destruction"; };
  client->SetListener(cl);
  server.Listen();
  client->Connect("127.0.0.1", server.LocalPort());
  ASSERT_TRUE(RunFor(loop, [&] { return gone; }));
  // One more pass lets anything still queued for the destroyed control run, where the `Close`
  // handler would report it.
  loop.PumpOnce();
}

}  // namespace
}  // namespace swmail
