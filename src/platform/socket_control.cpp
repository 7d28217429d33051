#include "swmail/socket_control.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/loop_access.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

using asio::ip::tcp;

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

std::int32_t ClampCount(std::size_t n) {
  return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
}

}  // namespace

struct SocketControl::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io)
      : acceptor(io), acceptRetry(io), socket(io), resolver(io), readBuffer(kReadPiece) {}

  struct Outgoing {
    std::shared_ptr<ByteArray> data;
    std::size_t sent = 0;
  };

  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  tcp::socket socket;
  tcp::resolver resolver;
  std::vector<tcp::endpoint> endpoints;  // of the host being connected to

  std::optional<tcp::socket> pending;  // the connection of the ConnectionRequest being raised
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
  bool writing = false;
  bool peerReset = false;  // the connection ended with a reset from the peer
  // Keep the listening socket (not accepting) when listening ends, so peers queue instead of being refused.
  bool keepListener = false;
  bool listenerHeld = false;  // `acceptor` is open but takes no connections
  std::string heldBind;       // the bind address `acceptor` was bound with

  std::uint64_t generation = 0;  // bumped whenever the control is closed or takes up a new job
  bool destroyed = false;
  Listener listener;

  bool Stale(std::uint64_t g) const { return destroyed || g != generation; }

  // Calls one notification slot; false when the control was destroyed meanwhile.
  template <class Slot, class... Args>
  bool Raise(Slot Listener::*slot, Args&&... args) {
    auto fn = listener.*slot;
    if (fn)
      fn(std::forward<Args>(args)...);
    return !destroyed;
  }

  void RaiseError(const std::error_code& ec) {
    const std::int16_t number = SocketNumber(ec);
    bool cancelDisplay = false;
    Raise(&Listener::Error, number, ec.message(),
          static_cast<std::int32_t>(0x800A0000u | std::uint32_t(number)), name, std::string(),
          std::int32_t{0}, cancelDisplay);
  }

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
    std::error_code ignored;
    if (keepListener && acceptor.is_open()) {
      acceptor.cancel(ignored);  // stop accepting; connections wait in the system's queue
      listenerHeld = true;
    } else {
      CloseListener();
    }
    acceptRetry.cancel();
    socket.close(ignored);
    resolver.cancel();
    endpoints.clear();
    inbox = ByteArray();
    outgoing.clear();
    writing = false;
    peerReset = false;
    state = sckClosed;
  }

  void CloseListener() {
    std::error_code ignored;
    acceptor.close(ignored);
    listenerHeld = false;
  }

  void Fail(const std::error_code& ec) {
    std::error_code ignored;
    socket.close(ignored);
    CloseListener();
    state = sckError;
    RaiseError(ec);
  }

  void StartConnection() {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    peerAddress = Numeric(peer.address());
    peerPort = peer.port();
    state = sckConnected;
    StartRead();
  }

  void StartAccept() {
    acceptor.async_accept([self = shared_from_this(), g = generation](std::error_code ec, tcp::socket peer) {
      if (self->Stale(g))
        return;
      if (ec) {
        if (ec == asio::error::operation_aborted)
          return;
        self->acceptRetry.expires_after(kAcceptRetryDelay);
        self->acceptRetry.async_wait([self, g](std::error_code waited) {
          if (!waited && !self->Stale(g))
            self->StartAccept();
        });
        self->RaiseError(ec);
        return;
      }
      std::error_code ignored;
      const tcp::endpoint from = peer.remote_endpoint(ignored);
      const std::int32_t id = self->nextRequestId;
      self->nextRequestId = self->nextRequestId == INT32_MAX ? 1 : self->nextRequestId + 1;
      self->pending.emplace(std::move(peer));
      self->pendingId = id;
      self->pendingPeer = Numeric(from.address());
      if (!self->Raise(&Listener::ConnectionRequest, id))
        return;
      if (self->pending && self->pendingId == id) {
        self->pending->close(ignored);  // declined: let the peer know at once
        self->pending.reset();
      }
      self->pendingPeer.clear();
      // The next accept starts only now: started earlier, it could take a queued connection that a Close
      // inside the notification would then drop.
      if (!self->Stale(g) && self->state == sckListening)
        self->StartAccept();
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
      self->StartConnection();
      self->Raise(&Listener::Connect);
    });
  }

  void StartRead() {
    socket.async_read_some(asio::buffer(readBuffer),
                           [self = shared_from_this(), g = generation](std::error_code ec, std::size_t n) {
                             if (self->Stale(g))
                               return;
                             if (!ec) {
                               self->inbox.insert(self->inbox.end(), self->readBuffer.begin(),
                                                  self->readBuffer.begin() + static_cast<std::ptrdiff_t>(n));
                               self->StartRead();
                               self->Raise(&Listener::DataArrival, ClampCount(self->inbox.size()));
                               return;
                             }
                             if (ec == asio::error::operation_aborted)
                               return;
                             if (PeerHungUp(ec)) {
                               if (ec == asio::error::connection_reset)
                                 self->peerReset = true;
                               self->state = sckClosing;
                               self->Raise(&Listener::Close);
                               return;
                             }
                             self->state = sckError;
                             self->RaiseError(ec);
                           });
  }

  void StartWrite() {
    writing = true;
    Outgoing& front = outgoing.front();
    const std::size_t n = std::min(kSendPiece, front.data->size() - front.sent);
    socket.async_write_some(
        asio::buffer(front.data->data() + front.sent, n),
        [self = shared_from_this(), g = generation, keep = front.data](std::error_code ec,
                                                                       std::size_t written) {
          if (self->Stale(g))
            return;
          self->writing = false;
          if (ec) {
            self->outgoing.clear();
            // A peer that hung up is reported once, by the read side's Close notification; a reset that
            // reached the write first is kept for PeerReset (the read side may then see a plain end).
            if (ec == asio::error::connection_reset)
              self->peerReset = true;
            if (ec == asio::error::operation_aborted || PeerHungUp(ec))
              return;
            self->state = sckError;
            self->RaiseError(ec);
            return;
          }
          Outgoing& sending = self->outgoing.front();
          sending.sent += written;
          const std::size_t remaining = sending.data->size() - sending.sent;
          if (remaining == 0)
            self->outgoing.pop_front();
          if (!self->outgoing.empty())
            self->StartWrite();
          if (!self->Raise(&Listener::SendProgress, ClampCount(written), ClampCount(remaining)))
            return;
          if (remaining == 0 && !self->Stale(g))
            self->Raise(&Listener::SendComplete);
        });
  }
};

SocketControl::SocketControl(EventLoop& loop)
    : impl_(std::make_shared<Impl>(platform::LoopAccess::Context(loop))) {}

SocketControl::~SocketControl() {
  impl_->destroyed = true;
  impl_->listener = Listener();
  impl_->keepListener = false;
  impl_->CloseAll();
  if (impl_->pending) {
    std::error_code ignored;
    impl_->pending->close(ignored);
    impl_->pending.reset();
  }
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

std::string SocketControl::RemoteHostIP() const {
  if (impl_->pending)
    return impl_->pendingPeer;
  if (impl_->state == sckConnected || impl_->state == sckClosing)
    return impl_->peerAddress;
  return {};
}

std::int32_t SocketControl::RemotePort() const noexcept {
  return impl_->peerPort;
}

void SocketControl::Listen() {
  Impl& s = *impl_;
  s.RequireClosed();
  const auto port = static_cast<unsigned short>(s.localPort);
  std::error_code ec;
  if (s.listenerHeld) {
    if (s.heldBind == s.bindAddress && s.acceptor.local_endpoint(ec).port() == port && !ec) {
      // Take up the kept socket again, with the peers queued on it.
      s.listenerHeld = false;
      ++s.generation;
      s.state = sckListening;
      s.StartAccept();
      return;
    }
    s.CloseListener();
  }
  auto open = [&](const tcp::endpoint& endpoint, bool dualStack) {
    ec.clear();
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec)
      return;
    if (dualStack)
      s.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
      s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      s.acceptor.bind(endpoint, ec);
    if (!ec)
      s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::error_code ignored;
      s.acceptor.close(ignored);
    }
  };
  if (s.bindAddress.empty()) {
    open(tcp::endpoint(tcp::v6(), port), true);
    if (ec)
      open(tcp::endpoint(tcp::v4(), port), false);
  } else {
    const asio::ip::address address = asio::ip::make_address(s.bindAddress, ec);
    if (ec)
      s.Throw(sckInvalidArgument, "Invalid bind address: " + s.bindAddress);
    open(tcp::endpoint(address, port), false);
  }
  if (ec)
    s.Throw(ec);
  ++s.generation;
  s.heldBind = s.bindAddress;
  s.localPort = s.acceptor.local_endpoint(ec).port();
  s.state = sckListening;
  s.StartAccept();
}

void SocketControl::Accept(std::int32_t requestID) {
  Impl& s = *impl_;
  s.RequireClosed();
  if (!s.pending || s.pendingId != requestID)
    s.Throw(sckInvalidArgument, "Invalid connection request");
  ++s.generation;
  s.socket = std::move(*s.pending);
  s.pending.reset();
  s.StartConnection();
}

void SocketControl::Connect(const std::string& host, std::int32_t port) {
  Impl& s = *impl_;
  s.RequireClosed();
  if (port < 1 || port > 65535)
    s.Throw(sckInvalidArgument, "Invalid port number");
  s.CloseListener();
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
  if (s.socket.is_open()) {
    std::error_code ignored;
    s.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  s.CloseAll();
}

bool SocketControl::PeerReset() const noexcept {
  return impl_->peerReset;
}

bool SocketControl::KeepListeningSocket() const noexcept {
  return impl_->keepListener;
}

void SocketControl::SetKeepListeningSocket(bool keep) {
  impl_->keepListener = keep;
  if (!keep && impl_->listenerHeld)
    impl_->CloseListener();
}

}  // namespace swmail
