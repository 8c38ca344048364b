// Failures of the QUIC transport: a kind that callers can branch on, and a text for people.
// The texts tell apart an idle time-out, a close by the peer's application (with its reason) or
// transport, a TLS failure (with the alert number), a reset stream (with its code), a stream that
// ended early (with the count read) and a lost connection.
#pragma once

#include <string>

namespace vexmoor::quic {

enum class ErrorKind {
    system,              // a socket call failed
    invalid_address,     // the endpoint cannot reach this remote address
    invalid_server_name, // neither a DNS name nor an IP address's text
    config,              // the TLS configuration could not be built
    tls,                 // the handshake failed here: certificate, ALPN, or a local TLS error
    timed_out,           // nothing received within the idle time-out
    application_closed,  // the peer's application closed the connection
    transport_closed,    // the peer's transport closed it (a TLS alert from the peer included)
    stateless_reset,     // the peer no longer knows the connection
    version_negotiation, // no QUIC version in common
    locally_closed,      // this side closed the connection
    transport,           // a protocol violation seen here, or another transport failure
    connection_lost,     // a stream operation failed because the connection ended
    streams_used_up,     // the peer may open no more streams on this connection
    finished_early,      // the stream ended before the bytes asked for
    stream_reset,        // the peer abandoned its side of the stream
    stream_stopped,      // the peer asked this side to stop sending
};

struct Error {
    ErrorKind kind;
    std::string text;
};

} // namespace vexmoor::quic
