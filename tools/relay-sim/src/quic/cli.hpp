// The relay-sim program's `quic` mode: serve one script (or the demo market) over QUIC until
// killed. Prints "quic relay listening on ADDRESS:PORT" once the socket is bound.
//
//   relay-sim quic --cert server.pem --key server.key [--port 4433] [--script steps.json]
#pragma once

namespace relay_sim {

int run_quic_mode(int argc, char** argv);

} // namespace relay_sim
