// The TCP sync inside TLS against the same in clear: a 256 MiB put of store-like data to one server that
// listens in clear on one port and with TLS on another, both measured in the same run.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bench_util.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"
#include "swmail/tls.hpp"
#include "sync_server_thread.hpp"

namespace {

using namespace swmail;
using namespace std::chrono_literals;

using bench::kClientId;
using bench::kMiB;
using bench::kServerId;

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string folder = (fs::temp_directory_path() / "swmail-tls-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data()))
    return 1;
  const std::string make = std::string("bash ") + SWMAIL_SOURCE_DIR + "/tests/make_test_certs.sh " + folder;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the certificates\n");
    return 1;
  }
  TlsServerSettings serverTls;
  serverTls.certificateChainFile = folder + "/server.pem";
  serverTls.privateKeyFile = folder + "/server.key";
  serverTls.port = 0;
  TlsClientSettings clientTls;
  clientTls.caFile = folder + "/ca.pem";

  const std::size_t size = 256 * kMiB;
  const ByteArray data = bench::MixedData(size, 42);
  bench::SyncServerThread server(nullptr, serverTls);
  CSyncClient clear, secure;
  secure.SetTls(clientTls);
  int refused = 0;
  for (CSyncClient* client : {&clear, &secure}) {
    client->Listeners().OnError = [](const std::string& text) {
      if (text != "Connection refused")
        std::fprintf(stderr, "client: %s\n", text.c_str());
    };
  }
  // The server listens again a moment after its previous connection; a client that comes back quicker is
  // refused and tries again.
  auto put = [&](CSyncClient& client, const std::string& host, std::int32_t port) {
    while (!client.SendTo(data, host, port, kClientId, kServerId)) {
      if (client.LastOutcome() != SyncOutcome::ConnectFailed || ++refused > 1000)
        std::exit(1);
    }
  };
  // Alternated, best of three each, so that both meet the same machine.
  double clearBest = 1e300, tlsBest = 1e300;
  for (int run = 0; run < 3; ++run) {
    clearBest = std::min(clearBest, bench::BestSeconds(1, [&] { put(clear, "127.0.0.1", server.Port()); }));
    tlsBest = std::min(tlsBest, bench::BestSeconds(1, [&] { put(secure, "localhost", server.TlsPort()); }));
  }
  fs::remove_all(folder);
  const double mib = static_cast<double>(size) / kMiB;
  if (server.Received() != 6 * size) {
    std::fprintf(stderr, "the server received %zu bytes, not %zu\n", server.Received(), 6 * size);
    return 1;
  }
  std::printf("256 MiB put: clear %.3f s (%.0f MiB/s), TLS 1.3 %.3f s (%.0f MiB/s)\n", clearBest,
              mib / clearBest, tlsBest, mib / tlsBest);
  bench::PrintRatio("put 256 MiB throughput, TLS over clear", clearBest / tlsBest, 0.8);
  return 0;
}
