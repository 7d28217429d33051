#include "swmail/socket_control.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "core/raise_event.hpp"
#include "platform/loop_access.hpp"
#include "platform/tls_context.hpp"
#include "swmail/error.hpp"
#include "swmail/shared_utilities.hpp"

namespace swmail {
namespace {

using asio::ip::tcp;
using platform::TlsContext;
using platform::TlsLink;

// A connection reads into a buffer that starts small (a server holds many connections that send a few
// bytes each) and grows, while reads fill it, up to the largest piece.
constexpr std::size_t kFirstReadPiece = 16 * 1024;
constexpr std::size_t kReadPiece = 256 * 1024;
// Pause before accepting again after a failed accept: a lasting failure (no file descriptors left) would
// otherwise fail again at once, over and over.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// The conventional socket error numbers for the failures a caller is likely to meet.
std::int16_t SocketNumber(const std::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused)
    return 10061;
  if (ec == e::timed_out)
    return 10060;
  if (ec == e::connection_reset)
    return 10054;
  if (ec == e::connection_aborted)
    return 10053;
  if (ec == e::address_in_use)
    return 10048;
  if (ec == std::errc::address_not_available)
    return 10049;
  if (ec == e::network_unreachable)
    return 10051;
  if (ec == e::host_unreachable)
    return 10065;
  if (ec == e::access_denied)
    return 10013;
  if (ec == e::address_family_not_supported)
    return 10047;
  if (ec == e::invalid_argument)
    return 10022;
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data)
    return 11001;
  return 10000;
}

bool PeerHungUp(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

std::string Numeric(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

struct SocketControl::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io)
      : mainDoor(io), tlsDoor(io), socket(io), resolver(io), readBuffer(kFirstReadPiece) {}

  struct Outgoing {
    std::shared_ptr<ByteArray> data;
    std::size_t sent = 0;
  };

  // A listening port: its acceptor, the pause after a failed accept, and whether it speaks TLS.
  struct Door {
    explicit Door(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool secure = false;
    bool held = false;  // open, but taking no connections (see KeepListeningSocket)
  };

  // A TLS handshake under way on a listening port, with its deadline.
  struct Handshake {
    Handshake(std::shared_ptr<TlsLink> l, std::string from)
        : link(std::move(l)), peer(std::move(from)), deadline(link->Socket().get_executor()) {}
    std::shared_ptr<TlsLink> link;
    std::string peer;
    asio::steady_timer deadline;
    std::string droppedBecause;  // set when we end it ourselves

    void Drop(std::string reason) {
      droppedBecause = std::move(reason);
      deadline.cancel();
      std::error_code ignored;
      link->Socket().close(ignored);
    }
  };

  Door mainDoor;  // LocalPort
  Door tlsDoor;   // TlsLocalPort, when TLS has a port of its own
  tcp::socket socket;
  std::shared_ptr<TlsLink> tls;  // the connection's TLS, over a socket of its own, when it speaks TLS
  tcp::resolver resolver;
  std::vector<tcp::endpoint> endpoints;  // of the host being connected to
  std::string connectHost;               // the host name being connected to, for TLS verification

  std::optional<TlsServerSettings> tlsServer;
  std::optional<TlsClientSettings> tlsClient;
  // Made from the settings by the first Listen or Connect after they were set, and kept: listening again
  // after each connection does not read the files again (nor stops listening when they have gone).
  std::shared_ptr<TlsContext> serverContext, clientContext;
  std::shared_ptr<TlsContext> tlsContext;  // the one of the current job
  std::int32_t tlsLocalPort = -1;
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(60)};
  std::map<std::uint64_t, std::shared_ptr<Handshake>> handshakes;
  std::size_t maxHandshakes = SocketControl::kMaxTlsHandshakes;
  std::size_t maxHandshakesPerPeer = SocketControl::kMaxTlsHandshakes;
  std::uint64_t nextHandshake = 0;
  // TLS connections done with their handshake while the control was not listening, in the order they came:
  // offered as soon as it listens again, as the system's queue holds clear ones.
  std::deque<std::shared_ptr<Handshake>> ready;
  // Keep the listening sockets (not accepting) when listening ends, so peers queue instead of being refused.
  bool keepListener = false;
  bool reusePort = false;               // SO_REUSEPORT on the listening sockets
  std::string heldBind;                 // the bind address the doors were bound with
  std::shared_ptr<TlsContext> heldTls;  // and the TLS they speak
  std::uint64_t doorGeneration = 0;     // bumped when the doors really close, ending the handshakes

  // The connection of the ConnectionRequest being raised: a plain socket or a TLS link.
  std::optional<tcp::socket> pending;
  std::shared_ptr<TlsLink> pendingTls;
  std::int32_t pendingId = 0;
  std::string pendingPeer;
  std::int32_t nextRequestId = 1;

  std::int16_t state = sckClosed;
  std::int32_t protocol = 0;
  std::int32_t localPort = 0;
  std::string bindAddress;
  std::string name = "ctlWinsock";
  std::string peerAddress;
  std::int32_t peerPort = 0;

  ByteArray inbox;  // arrived, not yet taken by GetData
  std::vector<std::uint8_t> readBuffer;
  std::deque<Outgoing> outgoing;
  std::size_t queuedBytes = 0;  // of `outgoing`, not yet handed to the system
  std::size_t maxQueuedBytes = SocketControl::kDefaultMaxOutgoingBytes;
  bool writing = false;
  bool peerReset = false;  // the connection ended with a reset from the peer

  std::uint64_t generation = 0;  // bumped whenever the control is closed or takes up a new job
  bool destroyed = false;
  Listener listener;

  bool Stale(std::uint64_t g) const { return destroyed || g != generation; }

  // Calls one notification slot; false when the control was destroyed meanwhile.
  template <class Slot, class... Args>
  bool Raise(Slot Listener::*slot, Args&&... args) {
    RaiseEvent(listener.*slot, std::forward<Args>(args)...);
    return !destroyed;
  }

  void RaiseError(std::int16_t number, const std::string& description) {
    bool cancelDisplay = false;
    Raise(&Listener::Error, number, description,
          static_cast<std::int32_t>(0x800A0000u | std::uint32_t(number)), name, std::string(),
          std::int32_t{0}, cancelDisplay);
  }
  // A failure of `link` (or of the plain socket when it is null): the TLS layer's own failures with their
  // reason, the system's with the conventional numbers.
  void RaiseError(const std::error_code& ec, const TlsLink* link = nullptr) {
    if (link && ec.category() == asio::error::get_ssl_category())
      RaiseError(sckTlsFailed, "TLS: " + link->DescribeFailure(ec));
    else
      RaiseError(SocketNumber(ec), ec.message());
  }

  bool HasPending() const { return pending.has_value() || pendingTls != nullptr; }
  void DropPending() {
    std::error_code ignored;
    if (pending)
      pending->close(ignored);
    if (pendingTls)
      pendingTls->Socket().close(ignored);
    pending.reset();
    pendingTls.reset();
  }
  // The TCP socket of the connection.
  tcp::socket& Socket() { return tls ? tls->Socket() : socket; }
  void CloseConnection() {
    std::error_code ignored;
    socket.close(ignored);
    if (tls) {
      tls->Socket().close(ignored);  // its operations under way still hold it, and end at once
      tls.reset();
    }
  }
  void CloseDoors() {
    ++doorGeneration;
    std::error_code ignored;
    for (Door* door : {&mainDoor, &tlsDoor}) {
      door->acceptor.close(ignored);
      door->retry.cancel();
      door->held = false;
    }
    for (auto& [id, handshake] : handshakes)
      handshake->Drop("listening ended");
    handshakes.clear();
    for (auto& handshake : ready)
      handshake->Drop("listening ended");
    ready.clear();
  }
  // Stops accepting but keeps the doors open: peers wait in the system's queue, handshakes go on.
  void HoldDoors() {
    std::error_code ignored;
    for (Door* door : {&mainDoor, &tlsDoor}) {
      door->retry.cancel();
      if (door->acceptor.is_open()) {
        door->acceptor.cancel(ignored);
        door->held = true;
      }
    }
  }
  bool DoorsHeld() const { return mainDoor.held || tlsDoor.held; }

  [[noreturn]] void Throw(std::int32_t number, const std::string& description) const {
    throw swmail::Error(number, name, description);
  }
  [[noreturn]] void Throw(const std::error_code& ec) const { Throw(SocketNumber(ec), ec.message()); }

  void RequireClosed() const {
    if (state != sckClosed)
      Throw(sckInvalidOperation, "Invalid operation at current state");
  }

  void CloseAll() {
    ++generation;
    if (keepListener)
      HoldDoors();
    else
      CloseDoors();
    CloseConnection();
    resolver.cancel();
    endpoints.clear();
    inbox = ByteArray();
    outgoing.clear();
    queuedBytes = 0;
    writing = false;
    peerReset = false;
    state = sckClosed;
  }

  void Fail(const std::error_code& ec, const TlsLink* link = nullptr) {
    // Described before the link is let go.
    if (link && (ec.category() == asio::error::get_ssl_category() || platform::TlsStreamEnded(ec)))
      Fail(sckTlsFailed, "TLS: " + link->DescribeFailure(ec));
    else
      Fail(SocketNumber(ec), ec.message());
  }
  void Fail(std::int16_t number, const std::string& description) {
    CloseConnection();
    CloseDoors();
    state = sckError;
    RaiseError(number, description);
  }

  void StartConnection() {
    std::error_code ignored;
    tcp::socket& s = Socket();
    s.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint peer = s.remote_endpoint(ignored);
    peerAddress = Numeric(peer.address());
    peerPort = peer.port();
    state = sckConnected;
    StartRead();
  }

  void StartAccept(Door& door) {
    door.acceptor.async_accept(
        [self = shared_from_this(), g = generation, &door](std::error_code ec, tcp::socket peer) {
          if (self->Stale(g))
            return;
          if (ec) {
            if (ec == asio::error::operation_aborted)
              return;
            door.retry.expires_after(kAcceptRetryDelay);
            door.retry.async_wait([self, g, &door](std::error_code waited) {
              if (!waited && !self->Stale(g))
                self->StartAccept(door);
            });
            self->RaiseError(ec);
            return;
          }
          std::error_code ignored;
          std::string from = Numeric(peer.remote_endpoint(ignored).address());
          if (door.secure) {
            // Handshakes run side by side, so the next accept may start at once.
            self->StartAccept(door);
            self->StartHandshake(std::move(peer), std::move(from));
            return;
          }
          self->OfferRequest(std::move(from), std::move(peer), nullptr);
          // The next accept starts only now: started earlier, it could take a queued connection that a
          // Close inside the notification would then drop.
          if (!self->Stale(g) && self->state == sckListening)
            self->StartAccept(door);
        });
  }

  // Raises the ConnectionRequest of an incoming connection: `plain`, or `secure` once its handshake is done.
  void OfferRequest(std::string from, std::optional<tcp::socket> plain, std::shared_ptr<TlsLink> secure) {
    const std::int32_t id = nextRequestId;
    nextRequestId = nextRequestId == INT32_MAX ? 1 : nextRequestId + 1;
    pending = std::move(plain);
    pendingTls = std::move(secure);
    pendingId = id;
    pendingPeer = std::move(from);
    if (!Raise(&Listener::ConnectionRequest, id))
      return;
    if (HasPending() && pendingId == id)
      DropPending();  // declined: let the peer know at once
    pendingPeer.clear();
  }

  // Offers the TLS connections that are ready, in turn, while the control listens.
  void OfferReady() {
    while (!destroyed && state == sckListening && !ready.empty()) {
      const std::shared_ptr<Handshake> next = ready.front();
      ready.pop_front();
      OfferRequest(next->peer, std::nullopt, next->link);
    }
  }

  // Room for a newcomer from `from`: a handshake takes milliseconds, so a peer that has sent nothing yet,
  // and the oldest one among those, is the likeliest to hold its connection open without a word. A peer
  // address at its own bound gives up one of its own, so that one flooding address cannot push out others.
  void MakeRoomForHandshake(const std::string& from) {
    std::size_t fromPeer = 0;
    for (const auto& [id, h] : handshakes)
      fromPeer += h->peer == from ? 1 : 0;
    const bool ownBound = fromPeer >= maxHandshakesPerPeer;
    if (!ownBound && handshakes.size() < maxHandshakes)
      return;
    auto victim = handshakes.end();
    for (auto it = handshakes.begin(); it != handshakes.end(); ++it) {
      if (ownBound && it->second->peer != from)
        continue;
      if (victim == handshakes.end())
        victim = it;
      if (!it->second->link->HeardFromPeer()) {
        victim = it;
        break;
      }
    }
    if (victim == handshakes.end())
      return;
    victim->second->Drop("newer connections needed its place");
    handshakes.erase(victim);
  }

  void StartHandshake(tcp::socket peer, std::string from) {
    MakeRoomForHandshake(from);
    const std::uint64_t id = ++nextHandshake;
    auto handshake =
        std::make_shared<Handshake>(std::make_shared<TlsLink>(tlsContext, std::move(peer)), std::move(from));
    handshakes.emplace(id, handshake);
    handshake->deadline.expires_after(handshakeTimeout);
    handshake->deadline.async_wait([handshake](std::error_code ec) {
      if (!ec)
        handshake->Drop("it took too long");
    });
    handshake->link->Tls().async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this(), dg = doorGeneration, id, handshake](std::error_code ec) {
          // Handshakes outlive a pause in listening (see HoldDoors), not the doors' closing.
          if (self->destroyed || dg != self->doorGeneration)
            return;
          handshake->deadline.cancel();
          self->handshakes.erase(id);
          if (!ec) {
            self->ready.push_back(handshake);
            self->OfferReady();
            return;
          }
          std::error_code ignored;
          handshake->link->Socket().close(ignored);
          self->RaiseError(sckTlsFailed,
                           "TLS: the handshake with " + handshake->peer + " failed: " +
                               (!handshake->droppedBecause.empty() ? handshake->droppedBecause
                                                                   : handshake->link->DescribeFailure(ec)));
        });
  }

  void TryConnect(std::size_t index, std::uint64_t g, std::error_code last) {
    if (index >= endpoints.size()) {
      Fail(last ? last : asio::error::host_not_found);
      return;
    }
    std::error_code ignored;
    socket.close(ignored);
    socket.async_connect(endpoints[index], [self = shared_from_this(), g, index](std::error_code ec) {
      if (self->Stale(g))
        return;
      if (ec) {
        self->TryConnect(index + 1, g, ec);
        return;
      }
      if (self->tlsContext)
        self->StartClientHandshake(g);
      else
        self->Connected();
    });
  }

  void Connected() {
    StartConnection();
    Raise(&Listener::Connect);
  }

  void StartClientHandshake(std::uint64_t g) {
    tls = std::make_shared<TlsLink>(tlsContext, std::move(socket));
    tls->ExpectHost(connectHost);
    tls->Tls().async_handshake(asio::ssl::stream_base::client,
                               [self = shared_from_this(), g, link = tls](std::error_code ec) {
                                 if (self->Stale(g))
                                   return;
                                 if (ec)
                                   self->Fail(ec, link.get());
                                 else
                                   self->Connected();
                               });
  }

  void StartRead() {
    auto done = [self = shared_from_this(), g = generation, link = tls](std::error_code ec, std::size_t n) {
      if (self->Stale(g))
        return;
      if (!ec) {
        self->inbox.insert(self->inbox.end(), self->readBuffer.begin(),
                           self->readBuffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == self->readBuffer.size() && n < kReadPiece)
          self->readBuffer.resize(std::min(kReadPiece, n * 4));
        self->StartRead();
        self->Raise(&Listener::DataArrival, ClampToInt32(self->inbox.size()));
        return;
      }
      if (ec == asio::error::operation_aborted)
        return;
      if (PeerHungUp(ec) || (link && platform::TlsStreamEnded(ec))) {
        if (ec == asio::error::connection_reset)
          self->peerReset = true;
        self->state = sckClosing;
        self->Raise(&Listener::Close);
        return;
      }
      self->state = sckError;
      self->RaiseError(ec, link.get());
    };
    if (tls)
      tls->Tls().async_read_some(asio::buffer(readBuffer), std::move(done));
    else
      socket.async_read_some(asio::buffer(readBuffer), std::move(done));
  }

  void StartWrite() {
    writing = true;
    Outgoing& front = outgoing.front();
    const std::size_t n = std::min(kSendPiece, front.data->size() - front.sent);
    auto done = [self = shared_from_this(), g = generation, keep = front.data, link = tls](
                    std::error_code ec, std::size_t written) {
      if (self->Stale(g))
        return;
      self->writing = false;
      if (ec) {
        self->outgoing.clear();
        self->queuedBytes = 0;
        // A peer that hung up is reported once, by the read side's Close notification; a reset that
        // reached the write first is kept for PeerReset (the read side may then see a plain end).
        if (ec == asio::error::connection_reset)
          self->peerReset = true;
        if (ec == asio::error::operation_aborted || PeerHungUp(ec))
          return;
        self->state = sckError;
        self->RaiseError(ec, link.get());
        return;
      }
      Outgoing& sending = self->outgoing.front();
      sending.sent += written;
      self->queuedBytes -= written;
      const std::size_t remaining = sending.data->size() - sending.sent;
      if (remaining == 0)
        self->outgoing.pop_front();
      if (!self->outgoing.empty())
        self->StartWrite();
      if (!self->Raise(&Listener::SendProgress, ClampToInt32(written), ClampToInt32(remaining)))
        return;
      if (remaining == 0 && !self->Stale(g))
        self->Raise(&Listener::SendComplete);
    };
    // TLS writes a record at a time: the piece goes out whole, so that it makes one notification as in clear.
    const auto piece = asio::buffer(front.data->data() + front.sent, n);
    if (tls)
      asio::async_write(tls->Tls(), piece, std::move(done));
    else
      socket.async_write_some(piece, std::move(done));
  }
};

SocketControl::SocketControl(EventLoop& loop)
    : impl_(std::make_shared<Impl>(platform::LoopAccess::Context(loop))) {}

SocketControl::~SocketControl() {
  impl_->destroyed = true;
  impl_->listener = Listener();
  impl_->keepListener = false;
  impl_->CloseAll();
  impl_->DropPending();
}

void SocketControl::SetListener(Listener listener) {
  impl_->listener = std::move(listener);
}

std::int32_t SocketControl::Protocol() const noexcept {
  return impl_->protocol;
}

void SocketControl::SetProtocol(std::int32_t protocol) {
  if (protocol != 0)
    impl_->Throw(sckInvalidArgument, "Only the TCP protocol (0) is supported");
  impl_->protocol = protocol;
}

std::int16_t SocketControl::State() const {
  return impl_->state;
}

std::string SocketControl::Name() const {
  return impl_->name;
}

void SocketControl::SetName(std::string name) {
  impl_->name = std::move(name);
}

std::int32_t SocketControl::LocalPort() const noexcept {
  return impl_->localPort;
}

void SocketControl::SetLocalPort(std::int32_t port) {
  if (port < 0 || port > 65535)
    impl_->Throw(sckInvalidArgument, "Invalid port number");
  impl_->localPort = port;
}

const std::string& SocketControl::BindAddress() const noexcept {
  return impl_->bindAddress;
}

void SocketControl::SetBindAddress(std::string address) {
  impl_->bindAddress = std::move(address);
}

void SocketControl::SetTlsServer(std::optional<TlsServerSettings> settings) {
  impl_->tlsLocalPort = settings && settings->port ? *settings->port : -1;
  impl_->tlsServer = std::move(settings);
  impl_->serverContext.reset();
}

const std::optional<TlsServerSettings>& SocketControl::TlsServer() const noexcept {
  return impl_->tlsServer;
}

void SocketControl::SetTlsClient(std::optional<TlsClientSettings> settings) {
  impl_->tlsClient = std::move(settings);
  impl_->clientContext.reset();
}

const std::optional<TlsClientSettings>& SocketControl::TlsClient() const noexcept {
  return impl_->tlsClient;
}

std::int32_t SocketControl::TlsLocalPort() const noexcept {
  return impl_->tlsLocalPort;
}

void SocketControl::SetTlsLocalPort(std::int32_t port) {
  if (port < -1 || port > 65535)
    impl_->Throw(sckInvalidArgument, "Invalid port number");
  impl_->tlsLocalPort = port;
}

std::chrono::milliseconds SocketControl::TlsHandshakeTimeout() const noexcept {
  return impl_->handshakeTimeout;
}

void SocketControl::SetTlsHandshakeTimeout(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero())
    impl_->Throw(sckInvalidArgument, "The TLS handshake timeout must be positive");
  impl_->handshakeTimeout = timeout;
}

bool SocketControl::Secure() const noexcept {
  return impl_->tls != nullptr;
}

std::string SocketControl::RemoteHostIP() const {
  if (impl_->HasPending())
    return impl_->pendingPeer;
  if (impl_->state == sckConnected || impl_->state == sckClosing)
    return impl_->peerAddress;
  return {};
}

std::int32_t SocketControl::RemotePort() const noexcept {
  const Impl& s = *impl_;
  if (s.HasPending()) {
    std::error_code ignored;
    const tcp::socket* pending = s.pending ? &*s.pending : s.pendingTls ? &s.pendingTls->Socket() : nullptr;
    return pending ? pending->remote_endpoint(ignored).port() : 0;
  }
  return s.peerPort;
}

void SocketControl::Listen() {
  Impl& s = *impl_;
  s.RequireClosed();
  std::error_code ec;
  asio::ip::address address;
  if (!s.bindAddress.empty()) {
    address = asio::ip::make_address(s.bindAddress, ec);
    if (ec)
      s.Throw(sckInvalidArgument, "Invalid bind address: " + s.bindAddress);
  }
  if (s.tlsServer && !s.serverContext)
    s.serverContext = TlsContext::ForServer(*s.tlsServer, s.name);
  s.tlsContext = s.tlsServer ? s.serverContext : nullptr;
  const bool tlsApart = s.tlsServer && s.tlsLocalPort >= 0;
  if (s.DoorsHeld()) {
    const auto portOf = [&](Impl::Door& door) {
      std::error_code ignored;
      return door.held ? std::int32_t{door.acceptor.local_endpoint(ignored).port()} : -1;
    };
    if (s.heldBind == s.bindAddress && s.heldTls == s.tlsContext && portOf(s.mainDoor) == s.localPort &&
        portOf(s.tlsDoor) == (tlsApart ? s.tlsLocalPort : -1)) {
      // Take up the kept sockets again, with the peers queued on them and the TLS connections ready.
      ++s.generation;
      s.state = sckListening;
      for (Impl::Door* door : {&s.mainDoor, &s.tlsDoor}) {
        if (door->held) {
          door->held = false;
          s.StartAccept(*door);
        }
      }
      if (!s.ready.empty())
        asio::post(s.mainDoor.acceptor.get_executor(), [self = impl_, g = s.generation] {
          if (!self->Stale(g))
            self->OfferReady();
        });
      return;
    }
    s.CloseDoors();
  }
  // Binds one door; the bound port, or 0 with `ec` set.
  auto open = [&](tcp::acceptor& acceptor, std::int32_t wanted) -> std::int32_t {
    const auto port = static_cast<unsigned short>(wanted);
    auto attempt = [&](const tcp::endpoint& endpoint, bool dualStack) {
      ec.clear();
      acceptor.open(endpoint.protocol(), ec);
      if (ec)
        return;
      if (dualStack)
        acceptor.set_option(asio::ip::v6_only(false), ec);
      if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && s.reusePort) {
        const int on = 1;
        if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
          ec = std::error_code(errno, std::system_category());
      }
      if (!ec)
        acceptor.bind(endpoint, ec);
      if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
      }
    };
    if (s.bindAddress.empty()) {
      attempt(tcp::endpoint(tcp::v6(), port), true);
      if (ec)
        attempt(tcp::endpoint(tcp::v4(), port), false);
    } else {
      attempt(tcp::endpoint(address, port), false);
    }
    return ec ? 0 : acceptor.local_endpoint(ec).port();
  };
  const std::int32_t mainPort = open(s.mainDoor.acceptor, s.localPort);
  if (ec)
    s.Throw(ec);
  const std::int32_t tlsPort = tlsApart ? open(s.tlsDoor.acceptor, s.tlsLocalPort) : 0;
  if (ec) {
    std::error_code ignored;
    s.mainDoor.acceptor.close(ignored);
    s.Throw(ec);
  }
  ++s.generation;
  s.heldBind = s.bindAddress;
  s.heldTls = s.tlsContext;
  s.localPort = mainPort;
  s.mainDoor.secure = s.tlsServer && !tlsApart;
  s.state = sckListening;
  s.StartAccept(s.mainDoor);
  if (tlsApart) {
    s.tlsLocalPort = tlsPort;
    s.tlsDoor.secure = true;
    s.StartAccept(s.tlsDoor);
  }
}

void SocketControl::Accept(std::int32_t requestID) {
  Impl& s = *impl_;
  s.RequireClosed();
  if (!s.HasPending() || s.pendingId != requestID)
    s.Throw(sckInvalidArgument, "Invalid connection request");
  ++s.generation;
  if (s.pendingTls) {
    s.tls = std::move(s.pendingTls);
  } else {
    s.socket = std::move(*s.pending);
    s.pending.reset();
  }
  s.StartConnection();
}

void SocketControl::AcceptFrom(SocketControl& listener, std::int32_t requestID) {
  Impl& s = *impl_;
  Impl& from = *listener.impl_;
  s.RequireClosed();
  if (!from.HasPending() || from.pendingId != requestID)
    s.Throw(sckInvalidArgument, "Invalid connection request");
  s.CloseDoors();
  ++s.generation;
  if (from.pendingTls) {
    s.tls = std::move(from.pendingTls);
  } else {
    s.socket = std::move(*from.pending);
    from.pending.reset();
  }
  s.StartConnection();
}

std::size_t SocketControl::MaxTlsHandshakes() const noexcept {
  return impl_->maxHandshakes;
}

std::size_t SocketControl::MaxTlsHandshakesPerPeer() const noexcept {
  return impl_->maxHandshakesPerPeer;
}

void SocketControl::SetMaxTlsHandshakes(std::size_t total, std::size_t perPeer) {
  if (total < 1 || perPeer < 1)
    impl_->Throw(sckInvalidArgument, "The TLS handshake bounds must be at least 1");
  impl_->maxHandshakes = total;
  impl_->maxHandshakesPerPeer = perPeer;
}

void SocketControl::Connect(const std::string& host, std::int32_t port) {
  Impl& s = *impl_;
  s.RequireClosed();
  if (port < 1 || port > 65535)
    s.Throw(sckInvalidArgument, "Invalid port number");
  if (s.tlsClient && !s.clientContext)
    s.clientContext = TlsContext::ForClient(*s.tlsClient, s.name);
  s.tlsContext = s.tlsClient ? s.clientContext : nullptr;
  s.connectHost = host;
  s.CloseDoors();
  ++s.generation;
  s.state = sckResolvingHost;
  s.resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service,
      [self = impl_, g = s.generation](std::error_code ec, tcp::resolver::results_type results) {
        if (self->Stale(g))
          return;
        if (ec) {
          if (ec != asio::error::operation_aborted)
            self->Fail(ec);
          return;
        }
        self->state = sckHostResolved;
        self->endpoints.assign(results.begin(), results.end());
        self->state = sckConnecting;
        self->TryConnect(0, g, {});
      });
}

void SocketControl::SendData(const ByteArray& data) {
  SendData(ByteArray(data));
}

void SocketControl::SendData(ByteArray&& data) {
  Impl& s = *impl_;
  if (s.state != sckConnected)
    s.Throw(sckWrongState, "Wrong protocol or connection state for the requested transaction or request");
  if (data.empty())
    return;
  if (!s.outgoing.empty() && data.size() > s.maxQueuedBytes - std::min(s.maxQueuedBytes, s.queuedBytes))
    s.Throw(10055, "No buffer space is available: the outgoing queue is full");
  s.queuedBytes += data.size();
  s.outgoing.push_back({std::make_shared<ByteArray>(std::move(data)), 0});
  if (!s.writing)
    s.StartWrite();
}

void SocketControl::GetData(ByteArray& data) {
  data = std::move(impl_->inbox);
  impl_->inbox = ByteArray();
}

void SocketControl::Close() {
  impl_->CloseAll();
}

void SocketControl::CloseWithReset() {
  Impl& s = *impl_;
  if (s.Socket().is_open()) {
    std::error_code ignored;
    s.Socket().set_option(asio::socket_base::linger(true, 0), ignored);
  }
  s.CloseAll();
}

bool SocketControl::PeerReset() const noexcept {
  return impl_->peerReset;
}

std::size_t SocketControl::MaxOutgoingBytes() const noexcept {
  return impl_->maxQueuedBytes;
}

void SocketControl::SetMaxOutgoingBytes(std::size_t bytes) noexcept {
  impl_->maxQueuedBytes = bytes;
}

bool SocketControl::ReusePort() const noexcept {
  return impl_->reusePort;
}

void SocketControl::SetReusePort(bool reuse) noexcept {
  impl_->reusePort = reuse;
}

bool SocketControl::KeepListeningSocket() const noexcept {
  return impl_->keepListener;
}

void SocketControl::SetKeepListeningSocket(bool keep) {
  impl_->keepListener = keep;
  if (!keep && impl_->DoorsHeld())
    impl_->CloseDoors();
}

}  // namespace swmail
