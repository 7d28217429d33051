// SWMail: TLS settings of the TCP transport, and certificate fingerprints.
//
// A `SocketControl` (and so a `CSyncServer` or `CSyncClient`) given one of these settings speaks TLS 1.3 on
// its connections and nothing else: there is no fallback to clear text. What travels inside is byte for byte
// what travels in clear.
//
// Files are PEM. A private key file must be readable by its owner only (no rights for group or others),
// else the settings are refused. A pin is the SHA-256 fingerprint of a certificate (its DER form), written
// as 64 hexadecimal digits, in either case, with or without colons between the bytes: the form that
// `swmail tls fingerprint` and `openssl x509 -noout -fingerprint -sha256` print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "swmail/export.hpp"

namespace swmail {

/// TLS of a listening side.
struct TlsServerSettings {
  std::string certificateChainFile;  ///< the server's certificate first, then any intermediates
  std::string privateKeyFile;        ///< the key of that certificate (owner-only)
  /// When set, a client must present a certificate that chains to one of these CAs.
  std::string clientCaFile;
  /// When set, a client must present the certificate with this fingerprint (with `clientCaFile` as well,
  /// both must hold).
  std::string clientPin;
  /// When set, TLS listens on a port of its own (0: chosen by the system) while the port given to `Listen`
  /// keeps speaking in clear, so that old and new peers can both connect; otherwise that port speaks TLS.
  std::optional<std::int32_t> port;
};

/// TLS of a connecting side. The server is verified by `caFile` (the chain and the host name connected to)
/// or by `pin` (its certificate's fingerprint, whatever signed it), or by both when both are set; with
/// neither, by the system's CAs and the host name.
struct TlsClientSettings {
  std::string caFile;
  std::string pin;
  std::string certificateFile;  ///< a client certificate to present, when the server asks for one
  std::string privateKeyFile;   ///< its key (owner-only); required with `certificateFile`
};

/// The SHA-256 fingerprint of the first certificate in the PEM file `path`, as upper-case hexadecimal bytes
/// joined by colons ("AB:01:..."). Throws `Error` 5 when the file cannot be read or holds no certificate.
SWMAIL_API std::string CertificateFingerprint(const std::string& path);

/// The 32 bytes a pin stands for, or nothing when `pin` is no pin (see above).
SWMAIL_API std::optional<std::string> ParsePin(const std::string& pin);

}  // namespace swmail
